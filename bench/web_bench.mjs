// A 64-block update in the browser against the console program on the same
// simulated wire (the device model on a pseudo-terminal, paced at the line's
// rates, programming each block in 5 ms), in one run: the console program
// (pelupdate on the pseudo-terminal as its tty), then the page of the web
// archive in Debian's Chromium, whose port reaches the same pseudo-terminal
// over the test's stand-in for Web Serial. The page runs three times: with
// the bytes passed on as they come; behind a model of an FTDI adapter's
// 16 ms latency timer, which Web Serial cannot lower (the console program
// sets 2 ms through D2XX); and over WebUSB with the page's own FTDI driver,
// behind a stand-in FT232R in the page (tests/web/fake_usb.js) that holds
// its data as the chip does, until a 64-byte packet is full or the latency
// timer runs out: 16 ms when new, then what the driver sets for the core.
// Prints each time from the answer to the closing message and the ratios.
//
// Usage: node bench/web_bench.mjs --zip Z --device PTY_DEVICE --console PELUPDATE_ON_TTY
//                                 --playwright DIR [--chromium PATH] [--blocks N]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  Device, Wire, launchBrowser, openPage, parseArgs, serve, tempDir, unpackArchive, updateFile,
} from '../tests/web/harness.mjs';

const args = parseArgs(process.argv.slice(2), {
  zip: String, device: String, console: String, playwright: String, chromium: String, blocks: String,
});
const BLOCKS = Number(args.blocks || 64);
const PAYLOAD = Buffer.from(Array.from({ length: BLOCKS * 512 }, (_, i) => (i * 7 + 3) & 0xFF));
const FILE = updateFile(PAYLOAD, 2, 0);
const SCENARIO = 'program_ms 5\n';
const WIRE_MS = BLOCKS * 1026 * 10 * 1000 / 115200;

// The console program with a terminal of its own (script(1)), its keys typed
// into that terminal; seconds from the answer to the closing message.
async function consoleRun(device, folder) {
  fs.writeFileSync(path.join(folder, 'PelBoot_VQ.fwu'), FILE);
  await device.power(SCENARIO, folder);
  // script(1) hands its command to the shell: the path quoted, for a folder
  // whose name has a space or a quote.
  const quoted = "'" + path.resolve(args.console).replace(/'/g, "'\\''") + "'";
  const proc = spawn('script', ['-qfec', quoted, '/dev/null'], {
    cwd: folder, env: { ...process.env, PEL_TEST_TTY: device.slave }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '', answered = 0, done = 0;
  await new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      out += d.toString('latin1');
      if (!answered && out.includes('(Y or N)?')) { answered = performance.now(); proc.stdin.write('y'); }
      if (!done && /FirmWare update OK\.|Data exchange error\.|terminated by user\./.test(out)) {
        done = performance.now();
        resolve();
      }
    });
    proc.on('exit', () => (done ? resolve() : reject(new Error('console run: ' + out))));
  });
  await new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.on('exit', resolve)));
  if (!out.includes('FirmWare update OK.')) throw new Error('console run: ' + out);
  return (done - answered) / 1000;
}

// usb: over WebUSB, as on a phone (the browser without Web Serial).
async function pageRun(t, folder, usb = false) {
  await t.device.power(SCENARIO, folder);
  const { context, page } = await openPage(t.browser, t.url, t.wire.url, {}, '',
    usb ? { usb: { noSerial: true } } : {});
  try {
    const file = path.join(folder, 'PelBoot_VQ.fwu');
    fs.writeFileSync(file, FILE);
    await page.setInputFiles('#file-input', file);
    await page.waitForSelector('#connect:not([disabled])');
    await page.click('#connect');
    await page.waitForFunction(() => document.getElementById('transcript').textContent.endsWith('(Y or N)? \n'),
      null, { polling: 'raf', timeout: 30000 });
    const answered = performance.now();
    await page.keyboard.press('y');
    await page.waitForFunction(() => /FirmWare update OK\.|Data exchange error\.|terminated/.test(
      document.getElementById('transcript').textContent), null, { polling: 'raf', timeout: 120000 });
    const done = performance.now();
    const text = await page.$eval('#transcript', (e) => e.textContent);
    if (!text.endsWith('FirmWare update OK.')) throw new Error('page run: ' + text);
    await page.waitForSelector('#again', { state: 'visible' });
    return (done - answered) / 1000;
  } finally {
    await context.close();
  }
}

async function main() {
  const folder = tempDir('pelbench-');
  const unpacked = tempDir('pelbench-site-');
  const device = new Device(args.device);
  await device.ready;
  const consoleS = await consoleRun(device, folder);
  const wire = new Wire(device.slave);
  await wire.listen();
  const server = await serve(unpackArchive(args.zip, unpacked));
  const browser = await launchBrowser(args.playwright, args.chromium || '/usr/bin/chromium');
  const t = { device, wire, browser, url: server.url };
  try {
    const pageS = await pageRun(t, folder);
    wire.latencyMs = 16;
    const latencyS = await pageRun(t, folder);
    // The stand-in FT232R holds the bytes itself, by the timer the page sets.
    wire.latencyMs = 0;
    wire.controls = [];
    const usbS = await pageRun(t, folder, true);
    const latencySet = wire.controls.filter(([request]) => request === 9).map(([, ms]) => ms);
    if (!latencySet.length) throw new Error('over WebUSB the page set no latency timer');
    const line = (name, s) => console.log(`${name.padEnd(52)} ${s.toFixed(2).padStart(6)} s  ` +
      `${(s * 1000 / BLOCKS).toFixed(1).padStart(6)} ms a block`);
    console.log(`${BLOCKS} blocks, from the answer Y to the closing message (erase included); ` +
      `the wire alone: ${(WIRE_MS / BLOCKS).toFixed(1)} ms a block`);
    line('console program (pty as its tty)', consoleS);
    line('page in Chromium (Web Serial stand-in)', pageS);
    line('page in Chromium, adapter with a 16 ms latency timer', latencyS);
    line(`page over WebUSB, stand-in FT232R (timer set to ${latencySet.join(', ')} ms)`, usbS);
    if (wire.timers) {
      console.log(`the stand-in FT232R's latency timer ran out ${wire.timers.runs} times, ` +
        `after ${(wire.timers.ms / wire.timers.runs).toFixed(2)} ms on average`);
    }
    console.log(`ratio page / console: ${(pageS / consoleS).toFixed(2)}`);
    console.log(`ratio page with the 16 ms timer / console: ${(latencyS / consoleS).toFixed(2)}`);
    console.log(`ratio page over WebUSB / console: ${(usbS / consoleS).toFixed(2)}  ` +
      `(Web Serial with the 16 ms timer / console: ${(latencyS / consoleS).toFixed(2)})`);
  } finally {
    await browser.close();
    server.stop();
    wire.stop();
    device.stop();
    fs.rmSync(folder, { recursive: true, force: true });
    fs.rmSync(unpacked, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
