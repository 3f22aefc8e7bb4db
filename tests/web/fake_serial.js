// The test's stand-in for the browser's serial ports, at the Web Serial API
// boundary and nowhere else: FTDI ports (0403:6001, all alike), whose open,
// rate, bytes and close travel over a WebSocket to the test, which carries
// them to the simulated device on a pseudo-terminal. Evaluated as an
// expression: a function of the socket's URL and the options, installed into
// the page and into its worker before either touches navigator.serial.
//
// As Web Serial does: a recoverable line error (the test's "lineerror NAME")
// errors the current port.readable, and port.readable is then a new stream;
// a port handed to the worker by postMessage arrives there as the same port.
// The test's "stall MS" holds the port's next write that long, as an adapter
// that stops taking data; a held write that still goes out says "late" first.
((url, options) => {
  const lost = () => new DOMException('The device has been lost.', 'NetworkError');
  const cannotOpen = () => new DOMException('Failed to open serial port.', 'NetworkError');
  const TOKEN = '__pelFakeSerialPort';

  class FakePort extends EventTarget {
    constructor(index) {
      super();
      this.index = index;
      this.readable = null;
      this.writable = null;
      this.socket = null;
    }
    getInfo() { return { usbVendorId: 0x0403, usbProductId: 0x6001 }; }
    async open(o) {
      if (this.socket) throw new DOMException('The port is already open.', 'InvalidStateError');
      const socket = new WebSocket(url + '?port=' + this.index);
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
      const newReadable = () => { this.readable = new ReadableStream({ start(c) { source = c; } }); };
      newReadable();
      let stallMs = 0;
      socket.onmessage = (e) => {
        if (typeof e.data !== 'string') { source.enqueue(new Uint8Array(e.data)); return; }
        const [word, arg] = e.data.split(' ');
        if (word === 'lineerror') {
          const old = source;
          newReadable();
          old.error(new DOMException('A line error.', arg));
        } else if (word === 'stall') {
          stallMs = Number(arg);
        }
      };
      socket.onclose = () => {
        // Closed by the test while open: the cable was pulled.
        if (this.socket === socket) {
          this.readable = null;
          try { source.error(lost()); } catch (e) { /* closed */ }
        }
      };
      this.writable = new WritableStream({
        async write(chunk) {
          if (stallMs) {
            const ms = stallMs;
            stallMs = 0;
            await new Promise((resolve) => setTimeout(resolve, ms));
            if (socket.readyState !== WebSocket.OPEN) throw lost();
            socket.send('late');
          }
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

  const ports = Array.from({ length: options.ports || 1 }, (_, i) => new FakePort(i));
  let granted = !!options.granted;
  const serial = new EventTarget();
  // `workerReversed`: the worker lists the ports in another order than the
  // page, as nothing promises the same order to both.
  serial.getPorts = async () => (!granted ? [] : inWorker && options.workerReversed
    ? ports.slice().reverse() : ports.slice());
  serial.requestPort = async () => {
    if (options.chooserCancels) throw new DOMException('No port selected by the user.', 'NotFoundError');
    granted = true;
    return ports[options.chosen || 0];
  };
  const inWorker = typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope;
  const proto = inWorker ? WorkerNavigator.prototype : Navigator.prototype;
  Object.defineProperty(proto, 'serial', { get: () => serial, configurable: true });

  // A port handed to the worker arrives there as the same port: a token on
  // the way, the worker's stand-in of that index on arrival.
  const swap = (data, test, make) => {
    if (!data || typeof data !== 'object' || Array.isArray(data) || ArrayBuffer.isView(data)) return data;
    let out = data;
    for (const [k, v] of Object.entries(data)) {
      if (test(v)) { if (out === data) out = Object.assign({}, data); out[k] = make(v); }
    }
    return out;
  };
  if (!inWorker && !options.portNotTransferable) {
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (data, ...rest) {
      return post.call(this, swap(data, (v) => v instanceof FakePort, (v) => ({ [TOKEN]: v.index })), ...rest);
    };
  } else if (inWorker) {
    // The worker's own handler gets the message with the port in place of
    // the token: wrapped where it is set already, or when it is set.
    const revive = (data) => swap(data, (v) => v && typeof v === 'object' && TOKEN in v, (v) => ports[v[TOKEN]]);
    const wrap = (h) => (typeof h !== 'function' ? h
      : function (e) { return h.call(this, new MessageEvent('message', { data: revive(e.data) })); });
    let owner = self;
    while (owner && !Object.getOwnPropertyDescriptor(owner, 'onmessage')) owner = Object.getPrototypeOf(owner);
    const slot = Object.getOwnPropertyDescriptor(owner, 'onmessage');
    if (self.onmessage) slot.set.call(self, wrap(self.onmessage));
    Object.defineProperty(self, 'onmessage', { configurable: true, get: () => slot.get.call(self),
      set: (h) => slot.set.call(self, wrap(h)) });
  }
})
