// The updater's core in a dedicated worker, with the serial port (Web Serial,
// or the page's own FTDI driver over WebUSB): the page draws, this worker
// runs the WebAssembly module and answers its calls. The
// module waits on the port, the keys and its pauses through JavaScript
// Promise Integration, so the core stays the synchronous program it is on a
// console. A worker of its own keeps the page's drawing out of the link's
// deadlines.
'use strict';

importScripts('ftdi_usb.js');

const FT_OK = 0, FT_INVALID_HANDLE = 1, FT_DEVICE_NOT_FOUND = 2, FT_DEVICE_NOT_OPENED = 3,
  FT_IO_ERROR = 4, FT_INVALID_PARAMETER = 6, FT_INVALID_BAUD_RATE = 7, FT_NOT_SUPPORTED = 17;
const HANDLE = 1;
// How long a write may take before the port counts as gone: the link's
// deadline for a leg of the exchange (a block's write among them).
const WRITE_GIVE_UP_MS = 1000;

let module = null;     // the compiled core
let memory = null;     // the running instance's memory
let exports = null;    // the running instance's exports
let file = null;       // the chosen update file, a Uint8Array
let signature = null;  // the maker's signature that came with it, or null
let running = false;   // one run at a time: a second one would share the link

// Keys from the page, codes as the console's key reader gives them.
const keys = [];
let keyWaiter = null;

function post(message) { self.postMessage(message); }

// ---- the serial port, with the D2XX meanings the link relies on ----

const link = {
  port: null,
  opened: null,        // {baudRate, dataBits, stopBits, parity, flowControl} as opened
  wanted: { baudRate: 9600, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none' },
  reader: null,
  writer: null,
  rx: [],              // received chunks not yet read
  rxLength: 0,
  waiter: null,        // a read waiting for bytes
  lost: false,         // the port went away (cable pulled), or stopped taking data
  readTimeout: 300,
  writeTimeout: 300,
  failure: null,       // what went wrong last, for the page's hint
};

function wake() {
  const w = link.waiter;
  if (w && (link.rxLength >= w.n || link.lost)) { link.waiter = null; w.resolve(); }
}

// Errors of the line itself, after which Web Serial goes on with a new
// port.readable: the port is still there, and the console's adapter would
// have passed them by too.
const RECOVERABLE = new Set(['BreakError', 'FramingError', 'ParityError', 'BufferOverrunError']);

function portGone(why) {
  if (!link.lost) link.failure = why;
  link.lost = true;
  wake();
}

async function pump(reader) {
  for (;;) {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        if (value && value.length) { link.rx.push(value); link.rxLength += value.length; wake(); }
      }
    } catch (e) {
      if (link.reader !== reader) return;  // closed by the run
      const next = link.port && link.port.readable;
      if (!(e && RECOVERABLE.has(e.name) && next)) {
        // A read that breaks off otherwise is a port that has gone: the
        // cable, or the adapter's driver.
        portGone('lost');
        return;
      }
      try { reader.releaseLock(); } catch (e2) { /* already released */ }
      reader = next.getReader();
      link.reader = reader;
    }
  }
}

function sameSettings(a, b) {
  return a && b && a.baudRate === b.baudRate && a.dataBits === b.dataBits &&
    a.stopBits === b.stopBits && a.parity === b.parity && a.flowControl === b.flowControl;
}

async function portClose() {
  const { port, reader, writer } = link;
  link.reader = null;
  link.writer = null;
  link.opened = null;
  if (!port) return;
  try { if (reader) { await reader.cancel(); reader.releaseLock(); } } catch (e) { /* gone */ }
  try { if (writer) writer.releaseLock(); } catch (e) { /* gone */ }
  // An adapter that stopped taking data may never finish closing either: the
  // run ends all the same.
  const closed = port.close().catch(() => { /* already closed, or gone */ });
  await Promise.race([closed, new Promise((resolve) => setTimeout(resolve, 2000))]);
}

// Web Serial fixes the line's settings when the port opens: new settings are
// a close and a reopen.
async function portApply() {
  if (sameSettings(link.opened, link.wanted)) return FT_OK;
  if (link.opened) await portClose();
  const settings = Object.assign({ bufferSize: 65536 }, link.wanted);
  try {
    await link.port.open(settings);
  } catch (e) {
    // InvalidStateError: open already, in this browser (another tab of the
    // page). NetworkError: the system would not open it (another program,
    // or no permission). Anything else: the port is no longer there.
    // NotSupportedError or TypeError (WebUSB): a chip, or a rate, the page's
    // driver does not know.
    link.failure = !e ? 'open' : e.name === 'InvalidStateError' ? 'open-here'
      : e.name === 'NetworkError' ? 'open-refused'
        : e.name === 'NotSupportedError' || e.name === 'TypeError' ? 'open-chip' : 'open';
    return FT_DEVICE_NOT_OPENED;
  }
  link.opened = Object.assign({}, link.wanted);
  link.rx = [];
  link.rxLength = 0;
  link.lost = false;
  link.writer = link.port.writable.getWriter();
  link.reader = link.port.readable.getReader();
  pump(link.reader);
  return FT_OK;
}

function take(n) {
  const out = new Uint8Array(Math.min(n, link.rxLength));
  let at = 0;
  while (at < out.length) {
    const chunk = link.rx[0];
    const part = Math.min(chunk.length, out.length - at);
    out.set(chunk.subarray(0, part), at);
    at += part;
    if (part === chunk.length) link.rx.shift(); else link.rx[0] = chunk.subarray(part);
  }
  link.rxLength -= out.length;
  return out;
}

function u8(ptr, n) { return new Uint8Array(memory.buffer, ptr, n); }
function setU32(ptr, value) { new DataView(memory.buffer).setUint32(ptr, value >>> 0, true); }

function giveRead(buffer, n, donePtr) {
  const bytes = take(n);
  u8(buffer, bytes.length).set(bytes);
  setU32(donePtr, bytes.length);
  return bytes.length === 0 && link.lost ? FT_IO_ERROR : FT_OK;
}

const d2xx = {
  ft_open(device, handlePtr) {
    setU32(handlePtr, 0);
    if (device !== 0 || !link.port) return FT_DEVICE_NOT_FOUND;
    if (link.lost) return FT_DEVICE_NOT_FOUND;
    setU32(handlePtr, HANDLE);
    // The port itself opens when its rate is set: Web Serial opens at a rate.
    return FT_OK;
  },
  async ft_close(h) {
    if (h !== HANDLE) return FT_INVALID_HANDLE;
    await portClose();
    return FT_OK;
  },
  ft_reset_device(h) {
    if (h !== HANDLE) return FT_INVALID_HANDLE;
    link.wanted.flowControl = 'none';
    return link.lost ? FT_IO_ERROR : FT_OK;
  },
  ft_set_baud_rate(h, baud) {
    if (h !== HANDLE) return FT_INVALID_HANDLE;
    if (baud === 0) return FT_INVALID_BAUD_RATE;
    link.wanted.baudRate = baud;
    return portApply();
  },
  ft_set_data_characteristics(h, bits, stop, parity) {
    if (h !== HANDLE) return FT_INVALID_HANDLE;
    const parities = ['none', 'odd', 'even'];
    if ((bits !== 7 && bits !== 8) || (stop !== 0 && stop !== 2) || parity > 2) return FT_NOT_SUPPORTED;
    link.wanted.dataBits = bits;
    link.wanted.stopBits = stop === 0 ? 1 : 2;
    link.wanted.parity = parities[parity];
    return portApply();
  },
  ft_set_flow_control(h, mode) {
    if (h !== HANDLE) return FT_INVALID_HANDLE;
    if (mode !== 0 && mode !== 0x100) return FT_NOT_SUPPORTED;
    link.wanted.flowControl = mode === 0 ? 'none' : 'hardware';
    return portApply();
  },
  ft_set_timeouts(h, readMs, writeMs) {
    if (h !== HANDLE) return FT_INVALID_HANDLE;
    link.readTimeout = readMs;
    link.writeTimeout = writeMs;
    return FT_OK;
  },
  ft_purge(h, mask) {
    if (h !== HANDLE) return FT_INVALID_HANDLE;
    if (mask & 1) { link.rx = []; link.rxLength = 0; }
    return link.lost ? FT_IO_ERROR : FT_OK;
  },
  // The chip's latency timer, where the port reaches the chip (WebUSB); the
  // system's driver keeps its own otherwise.
  async ft_set_latency_timer(h, ms) {
    if (h !== HANDLE) return FT_INVALID_HANDLE;
    if (!link.opened || typeof link.port.setLatencyTimer !== 'function') return FT_NOT_SUPPORTED;
    if (link.lost) return FT_IO_ERROR;
    try {
      await link.port.setLatencyTimer(ms);
      return FT_OK;
    } catch (e) {
      return e && e.name === 'TypeError' ? FT_INVALID_PARAMETER : FT_IO_ERROR;
    }
  },
  // Returns once all n bytes are there or the read timeout has passed, with
  // what there is; without waiting when the bytes are already there.
  ft_read(h, buffer, n, donePtr) {
    setU32(donePtr, 0);
    if (h !== HANDLE || !link.opened) return FT_INVALID_HANDLE;
    if (link.rxLength >= n) return giveRead(buffer, n, donePtr);
    return new Promise((resolve) => {
      // A port that has gone answers nothing: the read takes its timeout,
      // as one on a silent line does, rather than spin.
      const timer = setTimeout(() => { link.waiter = null; resolve(); }, link.readTimeout);
      link.waiter = { n: link.lost ? Infinity : n, resolve: () => { clearTimeout(timer); resolve(); } };
    }).then(() => giveRead(buffer, n, donePtr));
  },
  // All n bytes, or none and the port counts as gone. Web Serial cannot take
  // back a write once it is queued: one given up after the link's write
  // timeout would still go out later, behind the block the link sends again,
  // and garble it. So a write is waited for as long as the link would wait
  // for the whole leg; one that does not complete by then aborts the stream
  // (the queued bytes are dropped) and the run ends as on a pulled cable.
  ft_write(h, buffer, n, donePtr) {
    setU32(donePtr, 0);
    if (h !== HANDLE || !link.opened) return FT_INVALID_HANDLE;
    if (link.lost) return FT_IO_ERROR;
    showBlock();
    const bytes = u8(buffer, n).slice();
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve('late'), Math.max(link.writeTimeout, WRITE_GIVE_UP_MS));
    });
    const written = link.writer.write(bytes).then(() => 'done', () => 'failed');
    return Promise.race([written, timeout]).then((how) => {
      clearTimeout(timer);
      if (how === 'done') { setU32(donePtr, n); return FT_OK; }
      portGone(how === 'late' ? 'stalled' : 'lost');
      link.writer.abort().catch(() => {});
      return FT_IO_ERROR;
    });
  },
};

// ---- the console and the file ----

const page = {
  tick_count() {
    return Math.floor(performance.timeOrigin + performance.now()) >>> 0;
  },
  sleep_ms(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); },
  getch() {
    post({ type: 'waiting-key' });
    if (keys.length) return keys.shift();
    return new Promise((resolve) => { keyWaiter = resolve; });
  },
  kbhit() { return keys.length ? 1 : 0; },
  file_read(buffer, capacity) {
    if (!file) return -1;
    const n = Math.min(capacity, file.length);
    u8(buffer, n).set(file.subarray(0, n));
    return n;
  },
  // The maker's signature that came with the file (asked for only by a page
  // built with the maker's keys).
  signature_read(buffer, capacity) {
    if (!signature) return -1;
    const n = Math.min(capacity, signature.length);
    u8(buffer, n).set(signature.subarray(0, n));
    return n;
  },
};

// The few WASI calls the C library makes: standard output goes to the page,
// byte for byte.
const wasi = {
  fd_write(fd, iovs, count, writtenPtr) {
    const view = new DataView(memory.buffer);
    let text = '', total = 0;
    for (let i = 0; i < count; i++) {
      const ptr = view.getUint32(iovs + 8 * i, true), len = view.getUint32(iovs + 8 * i + 4, true);
      const bytes = u8(ptr, len);
      for (let j = 0; j < len; j++) text += String.fromCharCode(bytes[j]);
      total += len;
    }
    if (fd === 1 || fd === 2) post({ type: 'output', text });
    view.setUint32(writtenPtr, total, true);
    return 0;
  },
  fd_fdstat_get(fd, statPtr) {
    // A character device: the C library then writes as it is told.
    const view = new DataView(memory.buffer);
    for (let i = 0; i < 24; i++) view.setUint8(statPtr + i, 0);
    view.setUint8(statPtr, 2);
    return 0;
  },
  fd_seek() { return 70; },   // ESPIPE
  fd_close() { return 0; },
};

function suspending(table) {
  const out = {};
  for (const [name, fn] of Object.entries(table)) out[name] = new WebAssembly.Suspending(fn);
  return out;
}

async function instantiate() {
  const waits = suspending({
    sleep_ms: page.sleep_ms, getch: page.getch, ft_close: d2xx.ft_close,
    ft_set_baud_rate: d2xx.ft_set_baud_rate,
    ft_set_data_characteristics: d2xx.ft_set_data_characteristics,
    ft_set_flow_control: d2xx.ft_set_flow_control, ft_read: d2xx.ft_read, ft_write: d2xx.ft_write,
    ft_set_latency_timer: d2xx.ft_set_latency_timer,
  });
  const imports = {
    page: Object.assign({}, page, d2xx, waits),
    wasi_snapshot_preview1: wasi,
  };
  const instance = await WebAssembly.instantiate(module, imports);
  memory = instance.exports.memory;
  exports = instance.exports;
  instance.exports._initialize();
  return instance;
}

// Where the ports come from: Web Serial, or the page's driver over WebUSB
// (one source for the worker's life, so a port is the same object each run).
let usbPorts = null;
function portSource(transport) {
  if (transport !== 'usb') return navigator.serial;
  if (!usbPorts) usbPorts = FtdiUsb.ftdiSerial(navigator.usb);
  return usbPorts;
}

// The port the page chose, handed over as itself. Where the browser cannot
// hand a port to a worker (always so over WebUSB), the granted port of the
// same USB ids (and, over WebUSB, serial number and port of the chip), when
// there is exactly one: never a guess between two alike.
async function findPort(m) {
  if (m.port && typeof m.port.open === 'function') return { port: m.port };
  const info = m.portInfo || {};
  const ports = (await portSource(m.transport).getPorts()).filter((p) => {
    const i = p.getInfo();
    return Object.keys(info).every((k) => i[k] === info[k]);
  });
  if (ports.length === 1) return { port: ports[0] };
  return { port: null, failure: ports.length ? 'ambiguous' : 'no-port' };
}

// Where the run stands, for the page's state line: the block being written,
// from the core's own counter.
let blockShown = -1;
function showBlock() {
  const offset = new DataView(memory.buffer).getUint32(exports.pel_block_offset_address(), true);
  if (offset !== blockShown) { blockShown = offset; post({ type: 'block', offset }); }
}

async function run(m) {
  keys.length = 0;
  const found = await findPort(m);
  link.port = found.port;
  link.opened = null;
  link.lost = false;
  link.failure = found.failure || null;
  link.wanted = { baudRate: 9600, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none' };
  blockShown = -1;
  const instance = await instantiate();
  let outcome;
  try {
    outcome = await WebAssembly.promising(instance.exports.pel_run)();
  } finally {
    // The run closed the link; a port left open by a broken run is closed too.
    await portClose();
  }
  post({ type: 'done', outcome, failure: link.failure });
}

// The fingerprints of the maker's keys the module was built with, as the
// module computes them from the keys it checks against; none when it takes
// unsigned files.
function makerKeys(instance) {
  const keys = [];
  const count = instance.exports.pel_maker_key_count();
  for (let k = 0; k < count; ++k) {
    const text = u8(instance.exports.pel_maker_key_fingerprint(k), 64);
    keys.push(String.fromCharCode(...text));
  }
  return keys;
}

// The file as the core reads it: checked, with the version it carries and
// its number of blocks, for the page to show; and how its signature was
// judged (0 good or none asked for, 1 missing, 2 unreadable, 3 wrong length,
// 4 another key's or a changed file), for the page to say why it is refused.
async function checkFile() {
  const instance = await instantiate();
  const outcome = instance.exports.pel_check_file();
  const signed = instance.exports.pel_signature_required() === 1;
  if (outcome !== -1) return { outcome, signed, signature: instance.exports.pel_signature_check() };
  const version = instance.exports.pel_file_version();
  return { outcome, signed, version: (version >> 8) + '.' + (version & 0xFF),
    blocks: instance.exports.pel_file_blocks() };
}

self.onmessage = async (event) => {
  const m = event.data;
  try {
    if (m.type === 'file') {
      if (running) { post({ type: 'refused' }); return; }
      file = new Uint8Array(m.bytes);
      signature = m.signature ? new Uint8Array(m.signature) : null;
      post(Object.assign({ type: 'checked' }, await checkFile()));
    } else if (m.type === 'run') {
      if (running) { post({ type: 'refused' }); return; }
      running = true;
      try { await run(m); } finally { running = false; }
    } else if (m.type === 'key') {
      for (const code of m.codes) keys.push(code);
      if (keyWaiter && keys.length) { const w = keyWaiter; keyWaiter = null; w(keys.shift()); }
    }
  } catch (e) {
    post({ type: 'fault', text: String(e && e.stack || e) });
  }
};

(async () => {
  try {
    if (typeof WebAssembly.Suspending !== 'function' || typeof WebAssembly.promising !== 'function') {
      post({ type: 'unsupported', what: 'jspi' });
      return;
    }
    if (!('serial' in navigator) && !('usb' in navigator)) {
      post({ type: 'unsupported', what: 'serial-worker' });
      return;
    }
    const response = await fetch('pelupdate.wasm');
    if (!response.ok) throw new Error('pelupdate.wasm: ' + response.status);
    module = await WebAssembly.compile(await response.arrayBuffer());
    post({ type: 'ready', keys: makerKeys(await instantiate()) });
  } catch (e) {
    post({ type: 'fault', text: String(e && e.stack || e) });
  }
})();
