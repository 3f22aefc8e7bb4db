// What the browser tests and the browser benchmark share: the page served
// from the release's web archive by its own launcher, Debian's Chromium
// driven by playwright-core, and the simulated device on a pseudo-terminal
// (tests/machine/pty_device), reached from the page's stand-in serial port
// (or its stand-in FT232R over WebUSB) over a WebSocket that carries the
// port's opens (with their rate), bytes and closes, and the chip's vendor
// requests.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import tty from 'node:tty';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const FAKE_SERIAL = fs.readFileSync(path.join(here, 'fake_serial.js'), 'utf8');
export const FAKE_USB = fs.readFileSync(path.join(here, 'fake_usb.js'), 'utf8');

// Chromium as root needs --no-sandbox; on a closed network it must not
// reach out for anything of its own.
export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
  '--disable-gpu', '--disable-dev-shm-usage'];

// "--name value" pairs; `known` names the options there may be.
export function parseArgs(argv, known) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in known)) throw new Error(`unknown option ${argv[i]}`);
    out[name] = argv[++i];
  }
  return out;
}

// ---- the update file: payload, version, CRC-16 (0x1021, seed 0x56A8) high byte first ----

function crc16(bytes, seed) {
  let crc = seed;
  for (const b of bytes) {
    crc ^= b << 8;
    for (let i = 0; i < 8; i++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return crc;
}

export function updateFile(payload, major, minor) {
  const body = Buffer.concat([payload, Buffer.from([major, minor])]);
  const crc = crc16(body, 0x56A8);
  return Buffer.concat([body, Buffer.from([crc >> 8, crc & 0xFF])]);
}

// ---- the page, from the archive as shipped ----

export function unpackArchive(zip, into) {
  execFileSync('python3', ['-m', 'zipfile', '-e', zip, into]);
  const top = fs.readdirSync(into).filter((n) => fs.statSync(path.join(into, n)).isDirectory());
  if (top.length !== 1) throw new Error(`${zip}: expected one top folder, found ${top}`);
  return path.join(into, top[0]);
}

// Starts the archive's own Linux launcher without a browser; resolves to its URL.
export function serve(folder, port = 0) {
  const proc = spawn('sh', [path.join(folder, 'start-linux.sh'), '--no-browser', '--port', String(port)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: proc.stdout });
    lines.on('line', (line) => {
      const m = /(http:\/\/127\.0\.0\.1:\d+\/)/.exec(line);
      if (m) resolve({ url: m[1], stop: () => proc.kill() });
    });
    proc.on('exit', (code) => reject(new Error(`the launcher ended (${code}) before serving`)));
  });
}

// ---- the simulated device and the wire to it ----

export class Device {
  constructor(program) {
    this.proc = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.events = [];
    this.listeners = [];
    this.lines = readline.createInterface({ input: this.proc.stdout });
    this.ready = new Promise((resolve) => {
      this.lines.on('line', (line) => {
        if (line.startsWith('pty ')) { this.slave = line.slice(4); resolve(); return; }
        this.events.push(line);
        for (const l of this.listeners.slice()) l(line);
      });
    });
  }
  waitFor(test, ms = 20000) {
    return new Promise((resolve, reject) => {
      const found = this.events.find(test);
      if (found) { resolve(found); return; }
      const timer = setTimeout(() => { this.off(listener); reject(new Error('device: no such event')); }, ms);
      const listener = (line) => { if (test(line)) { clearTimeout(timer); this.off(listener); resolve(line); } };
      this.listeners.push(listener);
    });
  }
  on(listener) { this.listeners.push(listener); }
  off(listener) { this.listeners = this.listeners.filter((l) => l !== listener); }
  async command(text) {
    const mark = this.events.length;
    this.proc.stdin.write(text + '\n');
    const answer = await this.waitFor((l, i) => (l === 'ok' || l.startsWith('error')), 5000)
      .then(() => this.events.slice(mark).find((l) => l === 'ok' || l.startsWith('error')));
    this.events = [];
    if (answer !== 'ok') throw new Error(`device: ${text}: ${answer}`);
  }
  async power(scenario, folder) {
    const file = path.join(folder, 'scenario.txt');
    fs.writeFileSync(file, scenario);
    await this.command(`device ${file}`);
  }
  async flash(folder, n) {
    const file = path.join(folder, 'flash.bin');
    await this.command(`flash ${file} ${n}`);
    return fs.readFileSync(file);
  }
  stop() { this.proc.stdin.end('quit\n'); }
}

// The WebSocket end of the stand-in port: an open sets the line's rate and
// format on the pseudo-terminal, bytes go both ways while it is open, and
// the cable pulled closes it from here.
export class Wire {
  constructor(slave) {
    this.slave = slave;
    this.fd = fs.openSync(slave, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    this.input = new tty.ReadStream(this.fd);
    this.input.setRawMode(true);
    this.socket = null;
    this.unplugged = false;
    this.busy = false;
    this.opens = [];  // the rates of the opens, in order
    this.openedPorts = []; // which of the stand-in ports each open was, by index
    this.received = 0;     // bytes the device sent on the open port, since it opened
    // A line error to put into the device's bytes: { rate, after, name }, once.
    this.lineError = null;
    this.late = 0;         // writes the page's port sent after holding them
    this.writes = []; // what the page wrote, one entry a write, in hex
    this.controls = []; // the vendor requests the stand-in FTDI chip got: [request, value, index]
    this.timers = null; // the stand-in FTDI chip's latency timer: { runs, ms } all told, once let go
    // An FTDI adapter's latency timer, when set: bytes from the device reach
    // the computer in packets of 62, or when the timer runs out on fewer.
    this.latencyMs = 0;
    this.held = Buffer.alloc(0);
    this.timer = null;
    this.input.on('data', (data) => this.fromDevice(data));
    this.server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
    this.server.on('upgrade', (req, socket) => this.accept(req, socket));
  }
  fromDevice(data) {
    const e = this.lineError;
    if (e && this.socket && this.rate === e.rate && this.received + data.length > e.after) {
      // The error between two bytes of the reply, as the adapter reports it.
      const cut = Math.max(0, e.after - this.received);
      this.lineError = null;
      if (cut) this.fromDevice(data.subarray(0, cut));
      this.send(this.socket, 1, Buffer.from('lineerror ' + e.name));
      this.fromDevice(data.subarray(cut));
      return;
    }
    if (this.socket) this.received += data.length;
    if (!this.latencyMs) { if (this.socket) this.send(this.socket, 2, data); return; }
    this.held = Buffer.concat([this.held, data]);
    while (this.held.length >= 62) {
      if (this.socket) this.send(this.socket, 2, this.held.subarray(0, 62));
      this.held = this.held.subarray(62);
    }
    if (this.held.length && !this.timer) {
      this.timer = setTimeout(() => {
        this.timer = null;
        if (this.socket && this.held.length) this.send(this.socket, 2, this.held);
        this.held = Buffer.alloc(0);
      }, this.latencyMs);
    }
  }
  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.url = `ws://127.0.0.1:${this.server.address().port}/`;
      resolve(this.url);
    }));
  }
  accept(req, socket) {
    const portIndex = Number(new URL(req.url, 'ws://x').searchParams.get('port') || 0);
    const key = req.headers['sec-websocket-key'];
    const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.setNoDelay(true);
    let pending = Buffer.alloc(0);
    socket.on('data', (data) => {
      pending = Buffer.concat([pending, data]);
      for (;;) {
        const frame = this.parse(pending);
        if (!frame) break;
        pending = pending.subarray(frame.used);
        this.message(socket, frame.op, frame.payload, portIndex);
      }
    });
    socket.on('close', () => { if (this.socket === socket) this.socket = null; });
    socket.on('error', () => {});
  }
  parse(b) {
    if (b.length < 2) return null;
    const op = b[0] & 0x0F;
    let len = b[1] & 0x7F, at = 2;
    if (len === 126) { if (b.length < 4) return null; len = b.readUInt16BE(2); at = 4; }
    else if (len === 127) { if (b.length < 10) return null; len = Number(b.readBigUInt64BE(2)); at = 10; }
    const masked = b[1] & 0x80;
    const mask = masked ? b.subarray(at, at + 4) : null;
    if (masked) at += 4;
    if (b.length < at + len) return null;
    const payload = Buffer.from(b.subarray(at, at + len));
    if (mask) for (let i = 0; i < len; i++) payload[i] ^= mask[i & 3];
    return { op, payload, used: at + len };
  }
  send(socket, op, payload) {
    const n = payload.length;
    const head = n < 126 ? Buffer.from([0x80 | op, n])
      : n < 65536 ? Buffer.from([0x80 | op, 126, n >> 8, n & 0xFF])
        : Buffer.concat([Buffer.from([0x80 | op, 127]), (() => { const l = Buffer.alloc(8); l.writeBigUInt64BE(BigInt(n)); return l; })()]);
    socket.write(Buffer.concat([head, payload]));
  }
  message(socket, op, payload, portIndex) {
    if (op === 8) { if (this.socket === socket) this.socket = null; socket.end(); return; }
    if (op === 2) {
      if (this.socket !== socket || this.unplugged) return;
      this.writes.push(payload.toString('hex'));
      fs.writeSync(this.fd, payload);
      return;
    }
    if (op !== 1) return;
    const [word, baud, format, flow] = payload.toString().split(' ');
    if (word === 'late' && this.socket === socket) { this.late++; return; }
    if (word === 'control') { this.controls.push([Number(baud), Number(format), Number(flow)]); return; }
    if (word === 'timers') { this.timers = { runs: Number(baud), ms: Number(format) }; return; }
    if (word !== 'open') return;
    // The stand-in FTDI chip sets a new rate on its open line.
    if (this.unplugged || this.busy || (this.socket && this.socket !== socket)) {
      this.send(socket, 1, Buffer.from('error'));
      return;
    }
    const bits = format[0], parity = format[1], stop = format[2];
    const settings = [baud, 'raw', '-echo', `cs${bits}`, stop === '2' ? 'cstopb' : '-cstopb',
      parity === 'N' ? '-parenb' : 'parenb', parity === 'O' ? 'parodd' : '-parodd',
      flow === 'hardware' ? 'crtscts' : '-crtscts', '-ixon', '-ixoff'];
    execFileSync('stty', ['-F', this.slave, ...settings]);
    this.opens.push(Number(baud));
    this.openedPorts.push(portIndex);
    this.rate = Number(baud);
    this.received = 0;
    this.socket = socket;
    this.send(socket, 1, Buffer.from('ok'));
  }
  // The cable pulled: the port in use breaks off, and no open succeeds.
  unplug() {
    this.unplugged = true;
    const s = this.socket;
    this.socket = null;
    if (s) s.destroy();
  }
  plug() { this.unplugged = false; }
  // The adapter stops taking data: the page's port holds its next write ms long.
  stall(ms) { if (this.socket) this.send(this.socket, 1, Buffer.from('stall ' + ms)); }
  stop() { this.input.destroy(); this.server.close(); }
}

// ---- the browser ----

export async function launchBrowser(playwrightDir, chromium) {
  const require = createRequire(path.join(playwrightDir, 'package.json'));
  const pw = require(playwrightDir);
  return pw.chromium.launch({ executablePath: chromium, headless: true, args: CHROMIUM_ARGS });
}

// A fresh visit to the page, with the stand-in port installed in the page
// and in its worker before either uses it. The stand-in's WebSocket is no
// source the page's own Content-Security-Policy allows, so the visits that
// run the updater bypass it; `csp: true` keeps it (and no port is reached).
// `prepare(context)` runs before the page loads; `noWorker` does not wait for one.
// `usb`: the stand-in FT232R over WebUSB too, with its options (`noSerial`:
// a browser with WebUSB only, as Chrome for Android).
export async function openPage(browser, url, wireUrl, options = {}, extraInit = '',
  { csp = false, prepare = null, noWorker = false, usb = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 760 }, bypassCSP: !csp });
  if (prepare) await prepare(context);
  const page = await context.newPage();
  const installed = [];
  const workerOptions = JSON.stringify(Object.assign({}, options, { granted: true }));
  const usbInit = (o) => (usb ? `(${FAKE_USB})(${JSON.stringify(wireUrl)}, ${JSON.stringify(o)});` : '');
  const workerUsb = usbInit(Object.assign({}, usb, { granted: true, noSerial: false }));
  page.on('worker', (w) => installed.push(w.evaluate(
    `(${FAKE_SERIAL})(${JSON.stringify(wireUrl)}, ${workerOptions});${workerUsb}`)));
  await page.addInitScript({ content: `(${FAKE_SERIAL})(${JSON.stringify(wireUrl)}, ${JSON.stringify(options)});` +
    `${usbInit(usb)}${extraInit}` });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (process.env.PEL_DEBUG) page.on('console', (m) => console.log('console:', m.text()));
  await page.goto(url);
  await page.waitForFunction(() => !document.getElementById('setup').hidden || !document.getElementById('unsupported').hidden);
  if (noWorker || !(await page.isVisible('#setup'))) return { context, page, errors, installed };
  while (installed.length === 0) await new Promise((r) => setTimeout(r, 20));
  await Promise.all(installed);
  return { context, page, errors, installed };
}

// axe-core's check of the page as it stands: the violations, each as
// "rule: what, where".
export async function axeViolations(page, axeSource) {
  // Evaluated, not a script tag: the page's own policy allows no inline script.
  const found = await page.evaluate(`${axeSource};
    axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations.map((v) =>
      v.id + ': ' + v.help + ' at ' + v.nodes.map((n) => n.target.join(' ')).join(', ')))`);
  return found;
}

export function tempDir(prefix) { return fs.mkdtempSync(path.join(os.tmpdir(), prefix)); }
