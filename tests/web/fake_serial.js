// The test's stand-in for the browser's serial ports, at the Web Serial API
// boundary and nowhere else: one FTDI port (0403:6001) whose open, rate,
// bytes and close travel over a WebSocket to the test, which carries them to
// the simulated device on a pseudo-terminal. Evaluated as an expression: a
// function of the socket's URL and the options, installed into the page and
// into its worker before either touches navigator.serial.
((url, options) => {
  const lost = () => new DOMException('The device has been lost.', 'NetworkError');
  const cannotOpen = () => new DOMException('Failed to open serial port.', 'NetworkError');

  class FakePort extends EventTarget {
    constructor() {
      super();
      this.readable = null;
      this.writable = null;
      this.socket = null;
    }
    getInfo() { return { usbVendorId: 0x0403, usbProductId: 0x6001 }; }
    async open(o) {
      if (this.socket) throw new DOMException('The port is already open.', 'InvalidStateError');
      const socket = new WebSocket(url);
      socket.binaryType = 'arraybuffer';
      await new Promise((resolve, reject) => {
        socket.onopen = resolve;
        socket.onerror = () => reject(cannotOpen());
      });
      const format = (o.dataBits || 8) + (o.parity || 'none')[0].toUpperCase() + (o.stopBits || 1);
      socket.send(`open ${o.baudRate} ${format} ${o.flowControl || 'none'}`);
      const answer = await new Promise((resolve) => {
        socket.onmessage = (e) => resolve(e.data);
        socket.onclose = () => resolve('closed');
      });
      if (answer !== 'ok') { socket.close(); throw cannotOpen(); }
      this.socket = socket;
      let source;
      this.readable = new ReadableStream({ start(c) { source = c; } });
      socket.onmessage = (e) => { if (typeof e.data !== 'string') source.enqueue(new Uint8Array(e.data)); };
      socket.onclose = () => {
        // Closed by the test while open: the cable was pulled.
        if (this.socket === socket) { try { source.error(lost()); } catch (e) { /* closed */ } }
      };
      this.writable = new WritableStream({
        write(chunk) {
          if (socket.readyState !== WebSocket.OPEN) throw lost();
          socket.send(chunk);
        },
      });
    }
    async close() {
      if (!this.socket) throw new DOMException('The port is already closed.', 'InvalidStateError');
      const socket = this.socket;
      this.socket = null;
      this.readable = null;
      this.writable = null;
      socket.close();
    }
  }

  const port = new FakePort();
  let granted = !!options.granted;
  const serial = new EventTarget();
  serial.getPorts = async () => (granted ? [port] : []);
  serial.requestPort = async () => {
    if (options.chooserCancels) throw new DOMException('No port selected by the user.', 'NotFoundError');
    granted = true;
    return port;
  };
  const proto = typeof WorkerNavigator !== 'undefined' && self instanceof WorkerGlobalScope
    ? WorkerNavigator.prototype : Navigator.prototype;
  Object.defineProperty(proto, 'serial', { get: () => serial, configurable: true });
})
