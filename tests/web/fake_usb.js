// The test's stand-in for the browser's WebUSB, at the navigator.usb
// boundary and nowhere else: one FT232R (0403:6001, bcdDevice 0x0600, bulk
// endpoints of 64 bytes), or with `chip: '2232H'` an FT2232H (0403:6010,
// 0x0700, two ports, 512 bytes: the port in use reaches the wire), whose line travels over the same WebSocket as the
// stand-in serial port's, to the simulated device on a pseudo-terminal.
// Evaluated as an expression: a function of the socket's URL and the
// options, installed into the page and into its worker.
//
// The chip as the page's driver meets it: the vendor requests (each told to
// the test as "control REQUEST VALUE INDEX"; the rate request opens the line
// at the rate its divisor makes), the IN data held as the chip holds it,
// until a 64-byte packet (2 status bytes, 62 data) is full or the latency
// timer set by its request runs out (16 ms when new), a bulk read ending at
// a short packet or a full buffer, and the line status in every packet's
// second byte. The test's "lineerror NAME" sets that status bit in the
// packet after the bytes before it; "stall MS" holds the next write; the
// socket closed by the test is the cable pulled. Letting the line go tells
// the test "timers N MS": how often the latency timer ran out, in MS all told.
((url, options) => {
  const H = options.chip === '2232H';
  const PACKET = H ? 512 : 64;
  const STATUS = 0x60;  // transmitter empty: the status of an idle chip
  const ERROR_BITS = { BufferOverrunError: 0x02, ParityError: 0x04, FramingError: 0x08, BreakError: 0x10 };
  const RATES = [300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000];
  const EIGHTHS = [0, 4, 2, 1, 3, 5, 6, 7];  // the chip's fraction code to eighths
  const transferError = () => new DOMException('A transfer error has occurred.', 'NetworkError');

  // The rate the chip makes of a divisor, as the termios rate nearest it: on
  // the FT232R the divisor's bit 16 is wIndex's bit 0; on the FT2232H bits
  // 16 and 17 (the 12 MHz clock) are wIndex's bits 8 and 9.
  function rateOf(value, index) {
    const base = H && (index & 0x200) ? 12000000 : 3000000;
    const third = H ? (index >> 8) & 1 : index & 1;
    const made = value === 0 ? base : value === 1 ? base / 1.5
      : base * 8 / ((value & 0x3FFF) * 8 + EIGHTHS[(value >> 14) | (third << 2)]);
    return RATES.reduce((a, b) => (Math.abs(b - made) < Math.abs(a - made) ? b : a));
  }

  class FakeDevice {
    constructor() {
      this.vendorId = 0x0403;
      this.productId = H ? 0x6010 : 0x6001;
      this.serialNumber = 'PEL0001';
      this.productName = 'FT232R USB UART';
      this.deviceVersionMajor = H ? 7 : 6;
      this.deviceVersionMinor = 0;
      this.deviceVersionSubminor = 0;
      this.opened = false;
      this.configuration = null;
      this.socket = null;
      this.armed = 0;       // which arming of the latency timer is current
      this.wake = new MessageChannel();
      this.wake.port1.onmessage = (e) => this.timeFrom(e.data);
      this.reset();
    }
    reset() {
      this.latency = 16;
      this.held = [];       // data bytes the chip holds
      this.ready = [];      // packets for the pending read
      this.status = STATUS;
      this.reader = null;   // the pending bulk read
      this.timer = 0;
      this.stallMs = 0;
      this.writesHeld = [];
      this.timerRuns = 0;   // how often the latency timer ran out, and after how long in all
      this.timerMs = 0;
    }
    async open() { this.opened = true; }
    async close() { this.drop(); this.opened = false; }
    async selectConfiguration() {
      this.configuration = { configurationValue: 1, interfaces: Array.from({ length: H ? 2 : 1 }, (_, i) => ({
        interfaceNumber: i, alternate: { endpoints: [
          { endpointNumber: 2 * i + 1, direction: 'in', type: 'bulk', packetSize: PACKET },
          { endpointNumber: 2 * i + 2, direction: 'out', type: 'bulk', packetSize: PACKET },
        ] } })) };
    }
    async claimInterface(n) {
      if (options.claimRefused) throw new DOMException('Unable to claim interface.', 'NetworkError');
      if (this.socket) throw new DOMException('The interface is claimed.', 'InvalidStateError');
      const socket = new WebSocket(url + '?port=' + n);
      socket.binaryType = 'arraybuffer';
      await new Promise((resolve, reject) => {
        socket.onopen = resolve;
        socket.onerror = () => reject(new DOMException('Unable to claim interface.', 'NetworkError'));
      });
      this.reset();
      this.socket = socket;
      this.answers = [];
      socket.onmessage = (e) => {
        if (typeof e.data !== 'string') { this.fromLine(new Uint8Array(e.data)); return; }
        const [word, arg] = e.data.split(' ');
        if (word === 'lineerror') {
          this.flush();
          this.status |= ERROR_BITS[arg];
        } else if (word === 'stall') {
          this.stallMs = Number(arg);
        } else if (this.answers.length) {
          this.answers.shift()(e.data);
        }
      };
      socket.onclose = () => { if (this.socket === socket) this.lost(); };
    }
    async releaseInterface() { this.drop(); }
    // The interface let go: pending transfers end, the line closes.
    drop() {
      const socket = this.socket;
      this.socket = null;
      this.disarm();
      if (this.reader) { const r = this.reader; this.reader = null; r.reject(new DOMException('The transfer was cancelled.', 'AbortError')); }
      // How the latency timer kept its time, told once the line is let go.
      if (socket && this.timerRuns) socket.send(`timers ${this.timerRuns} ${this.timerMs.toFixed(1)}`);
      if (socket) socket.close();
    }
    lost() {
      this.socket = null;
      this.disarm();
      if (this.reader) { const r = this.reader; this.reader = null; r.reject(transferError()); }
      const event = new Event('disconnect');
      event.device = this;
      usb.dispatchEvent(event);
    }
    async controlTransferOut(setup) {
      if (!this.socket) throw transferError();
      const { request, value, index } = setup;
      this.socket.send(`control ${request} ${value} ${index}`);
      if (request === 3) {
        this.socket.send(`open ${rateOf(value, index)} 8N1 none`);
        const answer = await new Promise((resolve) => this.answers.push(resolve));
        if (answer !== 'ok') throw transferError();
      } else if (request === 9) {
        this.latency = value & 0xFF;
      } else if (request === 0 && value !== 2) {
        this.held = [];
      }
      return { status: 'ok', bytesWritten: 0 };
    }
    async transferOut(endpoint, data) {
      const socket = this.socket;
      if (!socket) throw transferError();
      if (this.stallMs) {
        const ms = this.stallMs;
        this.stallMs = 0;
        await new Promise((resolve) => setTimeout(resolve, ms));
        if (this.socket !== socket) throw transferError();
        socket.send('late');
      }
      socket.send(data);
      return { status: 'ok', bytesWritten: data.byteLength };
    }
    // A bulk read of `length` bytes: it ends when its buffer is full or with
    // the chip's next short packet, at the latency timer.
    transferIn(endpoint, length) {
      if (!this.socket) return Promise.reject(transferError());
      if (this.reader) return Promise.reject(new DOMException('A transfer is pending.', 'InvalidStateError'));
      return new Promise((resolve, reject) => {
        this.reader = { resolve, reject, room: Math.floor(length / PACKET) };
        this.ready = [];
        this.pack();
        if (this.reader) this.arm();
      });
    }
    // The latency timer runs out at its time, never sooner. A browser
    // stretches a timer set from within a chain of timers to 4 ms or more,
    // and the chip's next read is set from within the last one's: so the
    // timer is set from a task of its own, for what is left to its time.
    arm() {
      this.disarm();
      this.due = performance.now() + this.latency;
      this.wake.port2.postMessage(this.armed);
    }
    timeFrom(armed) {
      if (armed !== this.armed) return;
      this.timer = setTimeout(() => {
        if (armed !== this.armed) return;
        this.timerRuns++;
        this.timerMs += performance.now() - this.due + this.latency;
        this.flush();
      }, Math.max(0, Math.ceil(this.due - performance.now())));
    }
    disarm() {
      this.armed++;
      clearTimeout(this.timer);
    }
    fromLine(bytes) {
      for (const b of bytes) this.held.push(b);
      this.pack();
    }
    // Full packets into the pending read; the read ends when it is full.
    pack() {
      const r = this.reader;
      if (!r) return;
      let sent = false;
      while (this.held.length >= PACKET - 2 && this.ready.length < r.room) {
        this.ready.push(this.packet(this.held.splice(0, PACKET - 2)));
        sent = true;
      }
      if (this.ready.length === r.room) this.finish();
      else if (sent) this.arm();
    }
    // The latency timer ran out (or a line error comes): what the chip holds
    // goes in a short packet, which ends the read.
    flush() {
      if (!this.reader) return;
      this.pack();
      if (!this.reader) return;
      this.ready.push(this.packet(this.held.splice(0, PACKET - 2)));
      this.finish();
    }
    packet(data) {
      const p = [0x01, this.status, ...data];
      this.status = STATUS;
      return p;
    }
    finish() {
      this.disarm();
      const r = this.reader;
      this.reader = null;
      const bytes = Uint8Array.from(this.ready.flat());
      this.ready = [];
      r.resolve({ status: 'ok', data: new DataView(bytes.buffer) });
    }
    async clearHalt() {}
  }

  const inWorker = typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope;
  const device = new FakeDevice();
  let granted = !!options.granted;
  const usb = new EventTarget();
  usb.getDevices = async () => (granted ? [device] : []);
  usb.requestDevice = async () => {
    if (options.chooserCancels) throw new DOMException('No device selected.', 'NotFoundError');
    granted = true;
    return device;
  };
  const proto = inWorker ? WorkerNavigator.prototype : Navigator.prototype;
  Object.defineProperty(proto, 'usb', { get: () => usb, configurable: true });
  if (options.noSerial) delete proto.serial;
})
