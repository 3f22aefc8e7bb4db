// FTDI USB-serial adapters over WebUSB, for browsers that offer no serial
// port for them (Chrome for Android), or where the person asks for it: each
// port of an adapter as the part of Web Serial's SerialPort the page and its
// worker use (getInfo, open, readable, writable, setSignals, close), and a
// source of such ports in navigator.serial's shape (getPorts, requestPort,
// connect and disconnect events). It speaks the chip's own vendor requests:
// reset, purge, baud-rate divisor, data format, flow control, modem lines and
// latency timer, and strips the two status bytes the chip puts at the head of
// every packet it sends. Loaded by the page, by its worker (importScripts)
// and by the tests under Node.
'use strict';

(function (root) {
  const FTDI_VENDOR_ID = 0x0403;

  // The chip's vendor requests (bRequest), sent to the device.
  const Request = { Reset: 0, ModemCtrl: 1, FlowCtrl: 2, BaudRate: 3, Data: 4, LatencyTimer: 9 };
  const RESET_SIO = 0, PURGE_RX = 1, PURGE_TX = 2;
  const DTR = 0x01, RTS = 0x02;

  // Line status, the second status byte of each packet.
  const LINE_ERRORS = [
    [0x02, 'BufferOverrunError', 'The chip\'s receive buffer overran.'],
    [0x04, 'ParityError', 'A parity error on the line.'],
    [0x08, 'FramingError', 'A framing error on the line.'],
    [0x10, 'BreakError', 'A break on the line.'],
  ];

  // The chip families by bcdDevice. `base`: the baud-rate generator's clock
  // divided down, the rate at divisor 1; `high`: an H chip, whose 12 MHz
  // clock is chosen by bit 17 of the divisor (divide-by-10 off) and whose
  // wIndex carries the port in its low byte, the divisor's high bits above.
  const FAMILIES = {
    0x0400: { name: 'FT232BM', base: 3000000, ports: 1, high: false, portInIndex: false },
    0x0500: { name: 'FT2232C', base: 3000000, ports: 2, high: false, portInIndex: true },
    0x0600: { name: 'FT232R', base: 3000000, ports: 1, high: false, portInIndex: false },
    0x0700: { name: 'FT2232H', base: 12000000, ports: 2, high: true, portInIndex: true },
    0x0800: { name: 'FT4232H', base: 12000000, ports: 4, high: true, portInIndex: true },
    0x0900: { name: 'FT232H', base: 12000000, ports: 1, high: true, portInIndex: true },
    0x1000: { name: 'FT-X', base: 3000000, ports: 1, high: false, portInIndex: false },
  };

  function family(device) {
    const bcd = (device.deviceVersionMajor << 8) | (device.deviceVersionMinor << 4) |
      device.deviceVersionSubminor;
    return FAMILIES[bcd & 0xFF00] || null;
  }

  // The receiving side tolerates a few per cent between the two ends' rates;
  // FTDI's application notes keep the adapter's own error under 3 %.
  const MAX_RATE_ERROR = 0.03;
  // The sub-integer part of a divisor in eighths, as the chip encodes it in
  // bits 14 to 16 (AN232B-05): 0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875.
  const FRACTION_CODE = [0, 3, 2, 4, 1, 5, 6, 7];
  const MAX_EIGHTHS = 0x3FFF * 8 + 7;

  // The divisor for `rate` on a clock of `base` baud, in eighths: the nearest
  // the chip can make. Below 2 only 1 (the clock's own rate) and 1.5 exist.
  function eighthsFor(base, rate) {
    let eighths = Math.round(base * 8 / rate);
    if (eighths < 16) {
      eighths = [8, 12, 16].reduce((a, b) => (Math.abs(base * 8 / b - rate) < Math.abs(base * 8 / a - rate) ? b : a));
    }
    return Math.min(eighths, MAX_EIGHTHS);
  }

  function encode(eighths) {
    if (eighths === 8) return 0;    // the clock's rate itself
    if (eighths === 12) return 1;   // 1.5
    return (eighths >> 3) | (FRACTION_CODE[eighths & 7] << 14);
  }

  // The request that sets `rate` on port `index` (1 for the first) of a chip
  // of family `fam`: { value, index, actual }, or null where the chip cannot
  // make the rate within the error its notes allow.
  function baudRequest(fam, rate, index) {
    if (!(rate > 0) || !Number.isFinite(rate)) return null;
    let base = fam.base, clockBit = 0;
    // An H chip reaches its slowest rates only with divide-by-10 on: the
    // same 3 MHz clock as the older chips.
    if (fam.high) {
      if (rate * 0x3FFF < 12000000) base = 3000000; else clockBit = 0x20000;
    }
    const eighths = eighthsFor(base, rate);
    const actual = base * 8 / eighths;
    if (Math.abs(actual - rate) / rate > MAX_RATE_ERROR) return null;
    const divisor = encode(eighths) | clockBit;
    const high = divisor >>> 16;
    return {
      value: divisor & 0xFFFF,
      index: fam.portInIndex ? ((high << 8) | index) : high,
      actual,
    };
  }

  const lost = () => new DOMException('The device has been lost.', 'NetworkError');

  // What is open on each USB device: its ports share it, and it closes after
  // the last of them.
  const openPorts = new WeakMap();

  class FtdiPort extends EventTarget {
    constructor(device, interfaceNumber) {
      super();
      this.device = device;
      this.interfaceNumber = interfaceNumber;
      this.readable = null;
      this.writable = null;
      this.state = 'closed';   // closed, opening, open, closing
      this.latency = 0;        // the latency timer last set, 0 for the chip's own
      this.claimed = false;    // this port's interface is claimed
    }

    getInfo() {
      return {
        usbVendorId: this.device.vendorId, usbProductId: this.device.productId,
        serialNumber: this.device.serialNumber || '', portIndex: this.interfaceNumber,
      };
    }

    // How many ports the chip has: the page names a port of several by letter.
    get portCount() { const fam = family(this.device); return fam ? fam.ports : 1; }

    // Chip index of this port in the vendor requests: 1 for the first.
    get index() { return this.interfaceNumber + 1; }

    control(request, value, index = this.index) {
      return this.device.controlTransferOut({
        requestType: 'vendor', recipient: 'device', request, value, index,
      }).then((r) => {
        if (r.status !== 'ok') throw new DOMException('The adapter refused a setting.', 'NetworkError');
      });
    }

    async open(options = {}) {
      if (this.state !== 'closed') throw new DOMException('The port is already open.', 'InvalidStateError');
      const fam = family(this.device);
      if (!fam || this.interfaceNumber >= fam.ports) {
        throw new DOMException('This FTDI chip is not supported.', 'NotSupportedError');
      }
      const rate = options.baudRate;
      const baud = baudRequest(fam, rate, this.index);
      if (!baud) throw new TypeError('The adapter cannot make ' + rate + ' baud.');
      if ((options.dataBits || 8) !== 8 || (options.stopBits || 1) !== 1 ||
          (options.parity || 'none') !== 'none' || (options.flowControl || 'none') !== 'none') {
        throw new TypeError('The adapter\'s driver knows 8N1 without flow control only.');
      }
      this.state = 'opening';
      const device = this.device;
      try {
        if (!device.opened) await device.open();
        if (!device.configuration) await device.selectConfiguration(1);
        await device.claimInterface(this.interfaceNumber);
        this.claimed = true;
        openPorts.set(device, (openPorts.get(device) || 0) + 1);
        const alt = device.configuration.interfaces.find((i) => i.interfaceNumber === this.interfaceNumber)
          .alternate;
        const bulkIn = alt.endpoints.find((e) => e.direction === 'in' && e.type === 'bulk');
        const bulkOut = alt.endpoints.find((e) => e.direction === 'out' && e.type === 'bulk');
        this.inEndpoint = bulkIn.endpointNumber;
        this.outEndpoint = bulkOut.endpointNumber;
        this.packetSize = bulkIn.packetSize;
        await this.control(Request.Reset, RESET_SIO);
        await this.control(Request.BaudRate, baud.value, baud.index);
        await this.control(Request.Data, 8);                 // 8 bits, no parity, 1 stop bit
        await this.control(Request.FlowCtrl, 0);             // none
        await this.control(Request.ModemCtrl, 0x0300 | DTR | RTS);
        await this.control(Request.Reset, PURGE_RX);
        await this.control(Request.Reset, PURGE_TX);
      } catch (e) {
        this.state = 'closed';
        await this.letGo();
        if (e && e.name === 'NotFoundError') throw lost();
        // Claiming fails while the system's own driver holds the adapter.
        throw new DOMException('Failed to open serial port: ' + (e && e.message), 'NetworkError');
      }
      this.state = 'open';
      this.bufferSize = options.bufferSize || 255;
      this.inbox = [];          // chunks and the error after them, not yet read
      this.inboxBytes = 0;
      this.puller = null;       // a read of the readable waiting for the inbox
      this.drained = null;      // the USB reads waiting for the inbox to drain
      this.newReadable();
      this.newWritable();
      this.reading = this.readLoop();
    }

    // The readable gives what the inbox holds in order; an error in it ends
    // this readable, and for a line error a new one takes over, as Web Serial
    // does. Nothing waits in the stream itself, so nothing read before an
    // error is dropped with it.
    newReadable() {
      const port = this;
      let stream = null;
      stream = new ReadableStream({
        pull(controller) {
          return new Promise((resolve) => {
            const give = () => {
              port.puller = null;
              if (port.readable !== stream) { resolve(); return; }
              const item = port.inbox.shift();
              if (item.error) {
                port.readable = null;
                if (item.error.name !== 'NetworkError') port.newReadable();
                controller.error(item.error);
              } else {
                port.inboxBytes -= item.length;
                controller.enqueue(item);
                if (port.drained && port.inboxBytes < port.bufferSize) { const d = port.drained; port.drained = null; d(); }
              }
              resolve();
            };
            if (port.inbox.length) give(); else port.puller = give;
          });
        },
        cancel() { if (port.readable === stream) port.puller = null; },
      }, { highWaterMark: 0 });
      this.readable = stream;
    }

    deliver(item) {
      if (!item.error && item.length === 0) return;
      this.inbox.push(item);
      if (!item.error) this.inboxBytes += item.length;
      if (this.puller) this.puller();
    }

    newWritable() {
      const port = this;
      this.writable = new WritableStream({
        async write(chunk) {
          if (port.state !== 'open') throw lost();
          let result;
          try {
            result = await port.device.transferOut(port.outEndpoint, chunk);
          } catch (e) {
            throw lost();
          }
          if (result.status !== 'ok' || result.bytesWritten !== chunk.byteLength) throw lost();
        },
      });
    }

    // The bulk IN endpoint read without pause while the port is open, as a
    // system driver does: the chip's buffer never fills while the page is
    // busy. Each packet of packetSize bytes starts with two status bytes.
    async readLoop() {
      const size = this.packetSize * 16;
      for (;;) {
        if (this.state !== 'open') return;
        if (this.inboxBytes >= this.bufferSize) await new Promise((resolve) => { this.drained = resolve; });
        let result;
        try {
          result = await this.device.transferIn(this.inEndpoint, size);
        } catch (e) {
          if (this.state === 'open') this.gone();
          return;
        }
        if (this.state !== 'open') return;
        if (result.status === 'stall') {
          try { await this.device.clearHalt('in', this.inEndpoint); } catch (e) { this.gone(); return; }
          continue;
        }
        if (result.status !== 'ok') { this.gone(); return; }
        this.unpack(result.data);
      }
    }

    unpack(view) {
      const bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
      for (let at = 0; at < bytes.length; at += this.packetSize) {
        const packet = bytes.subarray(at, Math.min(at + this.packetSize, bytes.length));
        if (packet.length > 2) this.deliver(packet.slice(2));
        const status = packet.length > 1 ? packet[1] : 0;
        for (const [bit, name, text] of LINE_ERRORS) {
          if (status & bit) { this.deliver({ error: new DOMException(text, name) }); break; }
        }
      }
    }

    // The adapter went away: the readable ends with Web Serial's NetworkError
    // and writes fail.
    gone() {
      if (this.state !== 'open') return;
      this.state = 'lost';
      this.deliver({ error: lost() });
    }

    async setSignals(signals = {}) {
      if (this.state !== 'open') throw new DOMException('The port is closed.', 'InvalidStateError');
      let value = 0;
      if (signals.dataTerminalReady !== undefined) value |= 0x0100 | (signals.dataTerminalReady ? DTR : 0);
      if (signals.requestToSend !== undefined) value |= 0x0200 | (signals.requestToSend ? RTS : 0);
      if (value) await this.control(Request.ModemCtrl, value);
    }

    // Not in Web Serial: the chip's latency timer, after which it sends what
    // it holds of fewer than a packet's bytes.
    async setLatencyTimer(ms) {
      if (this.state !== 'open') throw new DOMException('The port is closed.', 'InvalidStateError');
      if (!(ms >= 1 && ms <= 255)) throw new TypeError('A latency timer of 1 to 255 ms.');
      await this.control(Request.LatencyTimer, ms);
      this.latency = ms;
    }

    async close() {
      if (this.state === 'closed') throw new DOMException('The port is already closed.', 'InvalidStateError');
      if (this.readable && this.readable.locked) throw new TypeError('The readable is locked.');
      if (this.writable && this.writable.locked) throw new TypeError('The writable is locked.');
      const wasOpen = this.state === 'open';
      this.state = 'closing';
      if (wasOpen) {
        try { await this.control(Request.ModemCtrl, 0x0300); } catch (e) { /* gone */ }
      }
      this.readable = null;
      this.writable = null;
      if (this.drained) { const d = this.drained; this.drained = null; d(); }
      // Releasing the interface ends the pending read.
      await this.letGo();
      this.state = 'closed';
    }

    // This port's interface released, and the device closed when no other
    // port of it is open.
    async letGo() {
      const device = this.device;
      if (this.claimed) {
        this.claimed = false;
        openPorts.set(device, (openPorts.get(device) || 1) - 1);
        try { await device.releaseInterface(this.interfaceNumber); } catch (e) { /* gone */ }
      }
      if (!openPorts.get(device)) {
        try { if (device.opened) await device.close(); } catch (e) { /* gone */ }
      }
    }
  }

  // The ports of the FTDI adapters the browser lets the page use, in
  // navigator.serial's shape. A device's ports are the same objects each time.
  function ftdiSerial(usb) {
    const source = new EventTarget();
    const known = new Map();   // USBDevice -> its ports
    const portsOf = (device) => {
      if (!known.has(device)) {
        const fam = family(device);
        const n = fam ? fam.ports : 1;
        known.set(device, Array.from({ length: n }, (_, i) => new FtdiPort(device, i)));
      }
      return known.get(device);
    };
    const ftdi = (d) => d.vendorId === FTDI_VENDOR_ID;
    source.getPorts = async () => (await usb.getDevices()).filter(ftdi).flatMap(portsOf);
    // All ports of the chip a port is on, in order (A, B, ...).
    source.siblings = (port) => portsOf(port.device);
    source.requestPort = async () => {
      const device = await usb.requestDevice({ filters: [{ vendorId: FTDI_VENDOR_ID }] });
      return portsOf(device)[0];
    };
    const forward = (type) => (e) => {
      if (!e.device || !ftdi(e.device)) return;
      for (const port of portsOf(e.device)) {
        if (type === 'disconnect') port.gone();
        const event = new Event(type);
        Object.defineProperty(event, 'target', { value: port });
        source.dispatchEvent(event);
      }
      if (type === 'disconnect') known.delete(e.device);
    };
    if (usb.addEventListener) {
      usb.addEventListener('connect', forward('connect'));
      usb.addEventListener('disconnect', forward('disconnect'));
    }
    return source;
  }

  // A global of its own, also under Node: the worker's script has names of
  // its own (module, exports) that a check for CommonJS would trip over.
  root.FtdiUsb = { FtdiPort, ftdiSerial, baudRequest, FAMILIES, FTDI_VENDOR_ID };
})(typeof globalThis !== 'undefined' ? globalThis : this);
