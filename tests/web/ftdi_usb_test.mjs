// The page's FTDI driver over WebUSB (web/ftdi_usb.js) under Node, against a
// stand-in USBDevice that records the control requests and bulk writes and
// hands out the bulk reads the test gives it: the baud-rate divisors per
// chip family, the requests open sends, the status bytes stripped from every
// packet, line errors and a lost device as Web Serial reports them.
//
// Usage: node --test tests/web/ftdi_usb_test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import test from 'node:test';

createRequire(import.meta.url)('../../web/ftdi_usb.js');
const { FtdiPort, ftdiSerial, baudRequest, FAMILIES } = globalThis.FtdiUsb;

const R = FAMILIES[0x0600], X = FAMILIES[0x1000], H232 = FAMILIES[0x0900], H2232 = FAMILIES[0x0700],
  H4232 = FAMILIES[0x0800];

// A USB device as WebUSB gives it, bcdDevice `bcd`, `ports` interfaces with
// bulk endpoints of `packetSize` bytes.
class FakeDevice extends EventTarget {
  constructor({ bcd = 0x0600, ports = 1, packetSize = 64, productId = 0x6001, claimFails = false } = {}) {
    super();
    this.vendorId = 0x0403;
    this.productId = productId;
    this.serialNumber = 'A1';
    this.deviceVersionMajor = bcd >> 8;
    this.deviceVersionMinor = (bcd >> 4) & 0xF;
    this.deviceVersionSubminor = bcd & 0xF;
    this.opened = false;
    this.configuration = null;
    this.interfaces = Array.from({ length: ports }, (_, i) => ({
      interfaceNumber: i,
      alternate: { endpoints: [
        { endpointNumber: 2 * i + 1, direction: 'in', type: 'bulk', packetSize },
        { endpointNumber: 2 * i + 2, direction: 'out', type: 'bulk', packetSize },
      ] },
    }));
    this.claimFails = claimFails;
    this.claimed = new Set();
    this.controls = [];   // [request, value, index]
    this.written = [];
    this.reads = [];      // results (or errors) for transferIn, in order
    this.waiting = null;
  }
  async open() { this.opened = true; }
  async close() { this.opened = false; }
  async selectConfiguration() { this.configuration = { interfaces: this.interfaces }; }
  async claimInterface(n) {
    if (this.claimFails === true || this.claimFails === n) throw new DOMException('Unable to claim interface.', 'NetworkError');
    this.claimed.add(n);
  }
  async releaseInterface(n) {
    this.claimed.delete(n);
    if (this.waiting) { const w = this.waiting; this.waiting = null; w.reject(new DOMException('aborted', 'AbortError')); }
  }
  async controlTransferOut(setup) {
    assert.equal(setup.requestType, 'vendor');
    assert.equal(setup.recipient, 'device');
    this.controls.push([setup.request, setup.value, setup.index]);
    return { status: 'ok', bytesWritten: 0 };
  }
  async transferOut(endpoint, data) {
    this.written.push([endpoint, Buffer.from(data).toString('hex')]);
    return { status: 'ok', bytesWritten: data.byteLength };
  }
  transferIn() {
    if (this.reads.length) return this.settle(this.reads.shift());
    return new Promise((resolve, reject) => { this.waiting = { resolve, reject }; });
  }
  settle(item) {
    return item instanceof Error ? Promise.reject(item) : Promise.resolve(item);
  }
  // The next bulk read's bytes (or error).
  give(item) {
    const result = item instanceof Error ? item : { status: 'ok', data: new DataView(Uint8Array.from(item).buffer) };
    if (this.waiting) {
      const w = this.waiting;
      this.waiting = null;
      if (result instanceof Error) w.reject(result); else w.resolve(result);
    } else {
      this.reads.push(result);
    }
  }
}

// A packet as the chip sends it: two status bytes (the second the line
// status), then the data.
const packet = (data, lineStatus = 0x60) => [0x01, lineStatus, ...data];
const range = (from, n) => Array.from({ length: n }, (_, i) => (from + i) & 0xFF);

async function readBytes(reader, n) {
  const out = [];
  while (out.length < n) {
    const { value, done } = await reader.read();
    if (done) break;
    out.push(...value);
  }
  return out;
}

async function openPort(options = {}, portIndex = 0) {
  const device = new FakeDevice(options);
  const port = new FtdiPort(device, portIndex);
  await port.open({ baudRate: options.baudRate || 115200, bufferSize: 65536 });
  return { device, port };
}

// ---- divisors ----

// AN232B-05's divisors for the 3 MHz clock (FT232R, FT-X, FT232BM): rate,
// wValue, wIndex (bit 16 of the divisor, the third bit of the fraction).
// Its worked examples 156.25 (19,200), 208.25 (14,406) and 53.625 (55,944),
// and its table of standard rates; 57,600 is left out, where the table's 52
// is farther off than the 52.125 the driver picks (0.16 % against 0.08 %).
const THREE_MHZ = [
  [19200, 0x809C, 0], [14406, 0x80D0, 0], [55944, 0x4035, 1],
  [300, 0x2710, 0], [600, 0x1388, 0], [1200, 0x09C4, 0], [2400, 0x04E2, 0], [4800, 0x0271, 0],
  [9600, 0x4138, 0], [38400, 0xC04E, 0], [115200, 0x001A, 0], [230400, 0x000D, 0],
  [460800, 0x4006, 0], [921600, 0x8003, 0],
  // The rates below divisor 2: the clock's own (0) and 1.5 (1).
  [1500000, 0x0002, 0], [2000000, 0x0001, 0], [3000000, 0x0000, 0],
];

test('divisors on the 3 MHz clock (FT232R, FT-X) are those of AN232B-05', () => {
  for (const fam of [R, X]) {
    for (const [rate, value, index] of THREE_MHZ) {
      const got = baudRequest(fam, rate, 1);
      assert.deepEqual([got.value, got.index], [value, index], `${fam.name} ${rate}`);
    }
  }
});

// The H chips with divide-by-10 off (bit 17, wIndex bit 9): 12 MHz over
// the divisor; the port in wIndex's low byte.
const TWELVE_MHZ = [
  [12000000, 0x0000, 12000000], [8000000, 0x0001, 8000000], [1500000, 0x0008, 1500000],
  [115200, 0xC068, 12000000 / 104.125], [9600, 0x04E2, 9600], [3000000, 0x0004, 3000000],
];

test('divisors on the H chips\' 12 MHz clock carry the clock bit and the port', () => {
  for (const [fam, index] of [[H232, 1], [H2232, 2], [H4232, 4]]) {
    for (const [rate, value, actual] of TWELVE_MHZ) {
      const got = baudRequest(fam, rate, index);
      assert.deepEqual([got.value, got.index, got.actual], [value, 0x0200 | index, actual], `${fam.name} ${rate}`);
    }
  }
  // Below what 12 MHz reaches, the 3 MHz clock (divide-by-10 on).
  assert.deepEqual(baudRequest(H2232, 300, 2), { value: 0x2710, index: 0x0002, actual: 300 });
});

test('a rate the chip cannot make within 3 % is refused', () => {
  for (const [fam, rate] of [[R, 5000000], [R, 2500000], [X, 4000000], [H232, 7000000], [H4232, 20000000],
    [R, 0], [R, 100]]) {
    assert.equal(baudRequest(fam, rate, 1), null, `${fam.name} ${rate}`);
  }
  // The two the updater uses, within the error on every family.
  for (const fam of Object.values(FAMILIES)) {
    for (const rate of [1500000, 115200]) {
      const got = baudRequest(fam, rate, 1);
      assert.ok(got && Math.abs(got.actual - rate) / rate < 0.005, `${fam.name} ${rate}`);
    }
  }
});

// ---- open, and what it sends ----

const RESET = 0, MODEM = 1, FLOW = 2, BAUD = 3, DATA = 4, LATENCY = 9;

test('open sends reset, rate, 8N1, no flow control, DTR and RTS, and both purges', async () => {
  const cases = [
    { name: 'FT232R at 1,500,000', device: { bcd: 0x0600 }, baudRate: 1500000, port: 0, baud: [2, 0] },
    { name: 'FT230X at 115,200', device: { bcd: 0x1000 }, baudRate: 115200, port: 0, baud: [0x1A, 0] },
    { name: 'FT232H at 115,200', device: { bcd: 0x0900, packetSize: 512 }, baudRate: 115200, port: 0,
      baud: [0xC068, 0x0201] },
    { name: 'FT4232H port C at 1,500,000', device: { bcd: 0x0800, ports: 4, packetSize: 512 }, baudRate: 1500000,
      port: 2, baud: [8, 0x0203] },
  ];
  for (const c of cases) {
    const device = new FakeDevice(c.device);
    const port = new FtdiPort(device, c.port);
    await port.open({ baudRate: c.baudRate });
    const i = c.port + 1;
    assert.deepEqual(device.controls, [
      [RESET, 0, i], [BAUD, ...c.baud], [DATA, 8, i], [FLOW, 0, i], [MODEM, 0x0303, i],
      [RESET, 1, i], [RESET, 2, i],
    ], c.name);
    assert.ok(device.claimed.has(c.port), c.name);
    await port.close();
    assert.deepEqual(device.controls.at(-1), [MODEM, 0x0300, i], c.name);
    assert.equal(device.claimed.size, 0, c.name);
    assert.equal(device.opened, false, c.name);
  }
});

test('open refuses what the chip or the driver cannot do, sending no rate', async () => {
  const refused = [
    [{ bcd: 0x0600 }, { baudRate: 5000000 }, TypeError],
    [{ bcd: 0x0600 }, { baudRate: 115200, parity: 'even' }, TypeError],
    [{ bcd: 0x0200 }, { baudRate: 115200 }, 'NotSupportedError'],  // FT8U232AM: no sub-integer divisors
    [{ bcd: 0x0600, claimFails: true }, { baudRate: 115200 }, 'NetworkError'],  // the system's driver holds it
  ];
  for (const [options, open, expected] of refused) {
    const device = new FakeDevice(options);
    const port = new FtdiPort(device, 0);
    await assert.rejects(port.open(open), typeof expected === 'string' ? { name: expected } : expected);
    assert.equal(device.controls.filter(([r]) => r === BAUD).length, 0);
    assert.equal(device.opened, false);
    assert.equal(port.readable, null);
  }
});

test('the ports of one chip share its device: one refused or closed leaves the other open', async () => {
  const device = new FakeDevice({ bcd: 0x0700, ports: 2, packetSize: 512, claimFails: 1 });
  const [a, b] = [new FtdiPort(device, 0), new FtdiPort(device, 1)];
  await a.open({ baudRate: 115200 });
  await assert.rejects(b.open({ baudRate: 115200 }), { name: 'NetworkError' });
  assert.ok(device.opened && device.claimed.has(0), 'port A still open');
  device.claimFails = false;
  await b.open({ baudRate: 1500000 });
  await a.close();
  assert.ok(device.opened && device.claimed.has(1) && !device.claimed.has(0), 'port B still open');
  await b.close();
  assert.equal(device.opened, false);
});

test('the latency timer and the modem lines reach the chip', async () => {
  const { device, port } = await openPort();
  await port.setLatencyTimer(2);
  await port.setSignals({ dataTerminalReady: false });
  await port.setSignals({ requestToSend: true });
  assert.deepEqual(device.controls.slice(-3), [[LATENCY, 2, 1], [MODEM, 0x0100, 1], [MODEM, 0x0202, 1]]);
  await assert.rejects(port.setLatencyTimer(0), TypeError);
  await port.close();
  await assert.rejects(port.setLatencyTimer(2), { name: 'InvalidStateError' });
});

test('writes go to the port\'s bulk OUT endpoint', async () => {
  const { device, port } = await openPort({ bcd: 0x0700, ports: 2, packetSize: 512 }, 1);
  const writer = port.writable.getWriter();
  await writer.write(Uint8Array.from([0x5A, 0x5A, 0x63]));
  writer.releaseLock();
  assert.deepEqual(device.written, [[4, '5a5a63']]);
  await port.close();
});

// ---- reading ----

test('status bytes are stripped from every packet, within and across transfers', async () => {
  for (const packetSize of [64, 512]) {
    const { device, port } = await openPort({ packetSize, bcd: packetSize === 64 ? 0x0600 : 0x0900 });
    const reader = port.readable.getReader();
    const full = packetSize - 2;
    // Three full packets and a short one in one transfer; a status-only
    // packet; then a transfer of one short packet.
    device.give([...packet(range(0, full)), ...packet(range(full, full)), ...packet(range(2 * full, full)),
      ...packet(range(3 * full, 5))]);
    device.give(packet([]));
    device.give(packet(range(3 * full + 5, 7)));
    assert.deepEqual(await readBytes(reader, 3 * full + 12), range(0, 3 * full + 12), `packets of ${packetSize}`);
    reader.releaseLock();
    await port.close();
  }
});

test('a line error ends the readable with Web Serial\'s error, the data before it kept, and reading goes on', async () => {
  const errors = [[0x02, 'BufferOverrunError'], [0x04, 'ParityError'], [0x08, 'FramingError'], [0x10, 'BreakError']];
  for (const [bit, name] of errors) {
    const { device, port } = await openPort();
    const first = port.readable;
    let reader = first.getReader();
    // Only the last packet of a transfer may be short: three transfers.
    device.give(packet([1, 2, 3]));
    device.give(packet([4, 5], 0x60 | bit));
    device.give(packet([6]));
    assert.deepEqual(await readBytes(reader, 5), [1, 2, 3, 4, 5], name);
    await assert.rejects(reader.read(), { name }, name);
    reader.releaseLock();
    assert.ok(port.readable && port.readable !== first, name);
    reader = port.readable.getReader();
    assert.deepEqual(await readBytes(reader, 1), [6], name);
    reader.releaseLock();
    await port.close();
  }
});

test('a lost device ends the readable with NetworkError and fails writes', async () => {
  // The transfer failing (the cable pulled), and the browser's disconnect event.
  for (const how of ['transfer', 'event']) {
    const device = new FakeDevice();
    const usb = new EventTarget();
    usb.getDevices = async () => [device];
    const serial = ftdiSerial(usb);
    const [port] = await serial.getPorts();
    assert.deepEqual(port.getInfo(), { usbVendorId: 0x0403, usbProductId: 0x6001, serialNumber: 'A1', portIndex: 0 });
    let disconnected = null;
    serial.addEventListener('disconnect', (e) => { disconnected = e.target; });
    await port.open({ baudRate: 115200 });
    const reader = port.readable.getReader();
    const writer = port.writable.getWriter();
    device.give(packet([7, 8]));
    assert.deepEqual(await readBytes(reader, 2), [7, 8], how);
    if (how === 'transfer') {
      device.give(new DOMException('A transfer error has occurred.', 'NetworkError'));
    } else {
      const event = new Event('disconnect');
      event.device = device;
      usb.dispatchEvent(event);
      assert.equal(disconnected, port, how);
    }
    await assert.rejects(reader.read(), { name: 'NetworkError' }, how);
    assert.equal(port.readable, null, how);
    await assert.rejects(writer.write(Uint8Array.from([1])), { name: 'NetworkError' }, how);
    reader.releaseLock();
    writer.releaseLock();
    await port.close();
  }
});
