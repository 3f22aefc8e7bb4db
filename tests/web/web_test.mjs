// The page of the release's web archive, served by its own launcher, in
// Debian's Chromium, against the simulated device: the scenarios the console
// program passes, with the page's transcript compared byte for byte with the
// console's text and the device's flash with the file's payload; then the
// page's own faults (no port chosen, port busy, cable pulled and a rerun,
// leaving during programming), the link's (line errors, a held-back write,
// two adapters alike, a second Connect), the keys, the launcher; the page
// over WebUSB with its own FTDI driver (as on a phone, and chosen on a
// computer) against a stand-in FT232R; the page kept for use offline and a
// new version replacing the old whole. At each of
// the page's states a screenshot is kept (OUT/state-*.png) and axe-core
// checks the page.
// With --keys, the archive is the release built with the maker's keys, and
// its page is given signed and unsigned files instead: KEYS holds the
// release's private keys maker-a.pem and maker-b.pem and a stranger.pem.
// With --part, only the scenarios ("updates") or only the page's own cases
// ("page"): two runs side by side, each with its own device and browser.
//
// Usage: node tests/web/web_test.mjs --zip Z --device PTY_DEVICE --playwright DIR --axe DIR
//                                    [--chromium PATH] [--out DIR] [--only NAME] [--keys KEYS]
//                                    [--part updates|page]
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import readline from 'node:readline';
import {
  Device, Wire, axeViolations, launchBrowser, openPage, parseArgs, serve, tempDir, unpackArchive,
  updateFile,
} from './harness.mjs';

const args = parseArgs(process.argv.slice(2), {
  zip: String, device: String, playwright: String, axe: String, chromium: String, out: String, only: String,
  keys: String, part: String,
});
if (args.part && !['updates', 'page'].includes(args.part)) throw new Error('--part updates or --part page');
if (!args.axe) throw new Error('--axe DIR (scripts/axe.sh) is needed: every state is checked');
const AXE = fs.readFileSync(path.join(args.axe, 'axe.min.js'), 'utf8');
const CHROMIUM = args.chromium || '/usr/bin/chromium';
const OUT = path.resolve(args.out || 'build/web-test');

const PAYLOAD_LEN = 4 * 512 - 100;  // four blocks, the last one partial
const PAYLOAD = Buffer.from(Array.from({ length: PAYLOAD_LEN }, (_, i) => (i * 37 + (i >> 9)) & 0xFF));
const FILE = updateFile(PAYLOAD, 2, 0);
const FLASH_SEEN = 8 * 512;

const VERSIONS = 'Bootloader firmware version: \n1.5\nNew main firmware version: \n2.0\n' +
  'Old main firmware version: \n1.9\nDo you want to continue (Y or N)? \n';
const PROGRESS = 'Erase OK.\n0 %\n26 %\n52 %\n78 %\n';
// The versions' reply is the first 4 bytes at 115,200; block 2's echo starts
// after the erase's two bytes, block 1's echo and its reply.
const IN_VERSIONS = 2, IN_BLOCK_2_ECHO = 4 + 2 + 512 + 1 + 100;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const COMPLETE = VERSIONS + 'Y \n' + PROGRESS + 'FirmWare update OK.';

function corrupt(file) {
  const bad = Buffer.from(file);
  bad[bad.length - 1] ^= 0xFF;
  return bad;
}

// Each case: the device's scenario, the file, what is done in the page, and
// what must show. `flash`: the device holds the payload afterwards (true),
// was never erased (false), or is not looked at (undefined).
const CASES = [
  { name: 'complete update', scenario: 'erase_ms 300\nprogram_ms 5\n', keys: 'y',
    text: COMPLETE, flash: true, opens: [1500000, 115200], state: /^Done: the device runs the new firmware/,
    shot: 'done' },
  // Web Serial's recoverable line errors: the console's adapter passes them by.
  { name: 'a BreakError in the versions\' reply: the run goes on and completes', scenario: '', keys: 'y',
    lineError: { rate: 115200, after: IN_VERSIONS, name: 'BreakError' }, text: COMPLETE, flash: true },
  { name: 'a ParityError in block 2\'s echo: the run goes on and completes', scenario: '', keys: 'y',
    lineError: { rate: 115200, after: IN_BLOCK_2_ECHO, name: 'ParityError' }, text: COMPLETE, flash: true },
  // The browser's own keys, Enter after Y and a held key's repeats are no stop.
  { name: 'Ctrl+C, F5, Ctrl+F, Ctrl+plus, Tab, Enter after Y and a held key during programming: completes',
    scenario: 'program_ms 100\n', keys: 'y', enterAfter: true, stopAt: 'programmed 1', text: COMPLETE, flash: true,
    act: async (page) => {
      for (const k of ['Control+c', 'F5', 'Control+f', 'Control+Equal', 'Alt+x', 'Tab', 'Shift+Tab']) {
        await page.keyboard.press(k);
      }
      // The repeats of a Y held down since the answer.
      await page.evaluate(() => {
        for (let i = 0; i < 5; i++) {
          document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'y', repeat: true, bubbles: true }));
        }
      });
    } },
  // A write the adapter holds back: waited for while the link would wait,
  // and then gone, never sent late behind the block the link sends again.
  { name: 'a write the adapter holds back a while goes out once: the update completes',
    scenario: 'program_ms 100\n', keys: 'y', stopAt: 'programmed 1', act: (page, t) => t.wire.stall(600),
    text: COMPLETE, flash: true, blocksWritten: 4 },
  { name: 'a write the adapter never takes is never sent late: the run ends, the adapter named',
    scenario: 'program_ms 100\n', keys: 'y', stopAt: 'programmed 1', act: (page, t) => t.wire.stall(3000),
    textStart: VERSIONS + 'Y \nErase OK.\n0 %\n', textEnd: 'Data exchange error.', hint: /stopped taking data/,
    settle: 3200, late: 0, state: /^Failed: the device may have no firmware now/, shot: 'failed-during-programming' },
  { name: 'rejected block sent again', scenario: 'reject 1 1\n', keys: 'y', text: COMPLETE, flash: true,
    results: { '01': 5 } },
  { name: 'echo garbled on the wire', scenario: 'echo_corrupt 1 77\n', keys: 'y', text: COMPLETE, flash: true,
    results: { '01': 4, 'ff': 1 } },
  { name: 'answered N after other keys, with the button', scenario: '', keys: 'x', button: 'answer-n',
    text: VERSIONS + 'N \nExit.', flash: false, state: /^Nothing changed: the device keeps its firmware/,
    shot: 'declined' },
  { name: 'answered with the Y button', scenario: '', button: 'answer-y', text: COMPLETE, flash: true },
  { name: 'Stop during programming', scenario: 'program_ms 100\n', keys: 'y', stopAt: 'programmed 1',
    stop: 'button', textEnd: 'Firmware update terminated by user.', textStart: VERSIONS + 'Y \nErase OK.\n0 %\n',
    fewerBlocks: true, state: /^Stopped: the device has no firmware now\. Run the update again/, shot: 'stopped' },
  { name: 'a key during programming', scenario: 'program_ms 100\n', keys: 'y', stopAt: 'programmed 1',
    stop: 'key', textEnd: 'Firmware update terminated by user.', textStart: VERSIONS + 'Y \nErase OK.\n0 %\n',
    fewerBlocks: true },
  { name: 'no answer to the version query', scenario: 'version_missing\n', text: 'Data exchange error.',
    hint: /did not answer/, state: /^Failed: nothing changed on the device/, shot: 'failed' },
  { name: 'corrupt update file', scenario: '', file: corrupt(FILE), text: 'Hex-file error.', opens: [],
    hint: /damaged/, shot: 'bad-file' },
  { name: 'twentieth rejection', scenario: 'reject 2 20\nprogram_ms 1\n', keys: 'y',
    text: VERSIONS + 'Y \nErase OK.\n0 %\n26 %\nData exchange error.', results: { '01': 22 } },
];

async function waitText(page, test, ms = 30000) {
  await page.waitForFunction(test, null, { timeout: ms, polling: 50 });
}

async function transcript(page) { return page.$eval('#transcript', (e) => e.textContent); }

// A state of the page, light and dark: its screenshots kept, and axe-core
// finds nothing (contrast among the rest).
async function look(t, page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const shot = path.join(OUT, `state-${name}${scheme === 'dark' ? '-dark' : ''}.png`);
    await page.screenshot({ path: shot, fullPage: true });
    t.shots.add(shot);
    assert.deepEqual(await axeViolations(page, AXE), [], `axe-core at state ${name}, ${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

async function stateText(page) { return page.$eval('#state-text', (e) => e.textContent); }

async function chooseFile(page, folder, bytes, name = 'PelBoot_VQ.fwu') {
  const file = path.join(folder, name);
  fs.writeFileSync(file, bytes);
  await page.setInputFiles('#file-input', file);
}

async function runCase(t, c) {
  const folder = tempDir('pelweb-');
  await t.device.power(c.scenario, folder);
  t.wire.opens = [];
  t.wire.writes = [];
  t.wire.late = 0;
  t.wire.lineError = c.lineError || null;
  const { context, page, errors } = await openPage(t.browser, t.url, t.wire.url);
  try {
    await chooseFile(page, folder, c.file || FILE);
    if (c.file) {
      // A bad file ends the run at once, before any port is asked for.
      await page.waitForSelector('#again', { state: 'visible', timeout: 15000 });
    } else {
      await page.waitForSelector('#connect:not([disabled])', { timeout: 15000 });
      await page.click('#connect');
      if (c.keys || c.button) {
        // Keys at once, as the question shows: none may be lost.
        await waitText(page, () => document.getElementById('transcript').textContent.endsWith('(Y or N)? \n'));
        if (c.keys) await page.keyboard.type(c.keys);
        if (c.hold) await page.keyboard.down(c.hold);
        if (c.enterAfter) await page.keyboard.press('Enter');
        if (c.button) await page.click('#' + c.button);
      }
      if (c.stopAt) {
        await t.device.waitFor((l) => l === c.stopAt, 30000);
        if (c.act) await c.act(page, t);
        else if (c.stop === 'button') await page.click('#stop');
        else await page.keyboard.press('q');
      }
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
      if (c.settle) await sleep(c.settle);
    }
    const text = await transcript(page);
    if (c.text !== undefined) assert.equal(text, c.text);
    if (c.textStart) assert.ok(text.startsWith(c.textStart), JSON.stringify(text));
    if (c.textEnd) {
      assert.ok(text.endsWith(c.textEnd), JSON.stringify(text));
      assert.ok(!text.includes('FirmWare update OK.'));
    }
    if (c.late !== undefined) assert.equal(t.wire.late, c.late, 'no write went out after the page had given it up');
    if (c.blocksWritten) {
      assert.equal(t.wire.writes.filter((w) => w.length === 1024).length, c.blocksWritten, 'each block written once');
    }
    if (c.hint) assert.match(await page.$eval('#run-hint', (e) => e.textContent), c.hint);
    if (c.state) assert.match(await stateText(page), c.state);
    assert.equal(t.wire.lineError, null, 'the line error was put in');
    if (c.opens) assert.deepEqual(t.wire.opens, c.opens);
    // One write a call: the echo results the page sent, by value.
    const results = {};
    for (const w of t.wire.writes) if (w.length === 2) results[w] = (results[w] || 0) + 1;
    if (c.results) for (const [value, n] of Object.entries(c.results)) assert.equal(results[value] || 0, n, `echo results ${value}`);
    if (c.fewerBlocks) assert.ok((results['01'] || 0) < 4, 'stopped before the last block');
    // Whatever the outcome, the port is closed at the end.
    assert.equal(t.wire.socket, null, 'the port is closed');
    if (c.flash !== undefined) {
      const flash = await t.device.flash(folder, FLASH_SEEN);
      if (c.flash) {
        assert.ok(flash.subarray(0, PAYLOAD_LEN).equals(PAYLOAD), 'the flash holds the payload');
      } else {
        assert.ok(flash.equals(Buffer.alloc(FLASH_SEEN, 0xFF)) || !flash.subarray(0, PAYLOAD_LEN).equals(PAYLOAD),
          'the flash was not programmed');
      }
    }
    if (c.shot) await look(t, page, c.shot);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// ---- the page built with the maker's keys ----

// Ed25519 by Node's own crypto (OpenSSL): the maker's signature of `bytes`.
function signed(keyName, bytes) {
  const key = crypto.createPrivateKey(fs.readFileSync(path.join(args.keys, keyName)));
  return crypto.sign(null, bytes, key);
}

// The same payload with one byte changed, sealed again: its CRC holds.
function resealed() {
  const changed = Buffer.from(PAYLOAD);
  changed[100] ^= 0x40;
  return updateFile(changed, 2, 0);
}

// Connect, once the page allows it (within `connectMs`, else Playwright's
// default), and wait for the update's question.
async function connectToQuestion(page, connectMs) {
  await page.waitForSelector('#connect:not([disabled])', { timeout: connectMs });
  await page.click('#connect');
  await waitText(page, () => document.getElementById('transcript').textContent.endsWith('(Y or N)? \n'));
}

// Chooses files together, as the chooser takes several: [name, bytes] pairs.
async function chooseFiles(page, folder, files) {
  const paths = files.map(([name, bytes]) => {
    const p = path.join(folder, name);
    fs.writeFileSync(p, bytes);
    return p;
  });
  await page.setInputFiles('#file-input', paths);
}

async function updateByKeyboard(t, page, folder) {
  await connectToQuestion(page, 15000);
  await page.keyboard.press('Y');
  await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
  assert.equal(await transcript(page), COMPLETE);
  const flash = await t.device.flash(folder, FLASH_SEEN);
  assert.ok(flash.subarray(0, PAYLOAD_LEN).equals(PAYLOAD), 'the flash holds the payload');
}

const SIG = 'PelBoot_VQ.fwu.sig';

// A key's fingerprint as MAKER-KEYS.txt lists it: the SHA-256 of its DER form.
function fingerprint(keyName) {
  const der = crypto.createPublicKey(fs.readFileSync(path.join(args.keys, keyName)))
    .export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest('hex');
}

const KEYED_CASES = [
  ['the page shows the fingerprints of the keys its module checks against', async (t) => {
    const { context, page } = await openPage(t.browser, t.url, t.wire.url);
    try {
      await page.waitForSelector('#trust', { state: 'visible', timeout: 15000 });
      assert.equal(await page.textContent('#trust'), 'This page writes only update files signed by the ' +
        'device\'s maker. The maker\'s keys (SHA-256 fingerprints, as MAKER-KEYS.txt lists them): ' +
        `${fingerprint('maker-a.pem')}, ${fingerprint('maker-b.pem')}.`);
    } finally { await context.close(); }
  }],
  ['a file signed by the maker, chosen with its .sig: checked as signed, and written', async (t) => {
    const folder = tempDir('pelweb-');
    await t.device.power('', folder);
    const { context, page, errors } = await openPage(t.browser, t.url, t.wire.url);
    try {
      await chooseFiles(page, folder, [['PelBoot_VQ.fwu', FILE], [SIG, signed('maker-a.pem', FILE)]]);
      await page.waitForSelector('#connect:not([disabled])', { timeout: 15000 });
      assert.match(await page.textContent('#file-name'), /checked, signed by the maker/);
      await updateByKeyboard(t, page, folder);
      assert.deepEqual(errors, []);
    } finally { await context.close(); fs.rmSync(folder, { recursive: true, force: true }); }
  }],
  ['the .sig of the second key chosen after the file goes with it: written', async (t) => {
    const folder = tempDir('pelweb-');
    await t.device.power('', folder);
    const { context, page } = await openPage(t.browser, t.url, t.wire.url);
    try {
      await chooseFiles(page, folder, [['PelBoot_VQ.fwu', FILE]]);
      await page.waitForSelector('#hint', { state: 'visible', timeout: 15000 });
      await chooseFiles(page, folder, [[SIG, signed('maker-b.pem', FILE)]]);
      await updateByKeyboard(t, page, folder);
    } finally { await context.close(); fs.rmSync(folder, { recursive: true, force: true }); }
  }],
  ['files without a good signature are refused in a sentence, before Connect, no port opened', async (t) => {
    const good = signed('maker-a.pem', FILE);
    const cases = [
      ['no .sig', FILE, null, /came without its signature \(PelBoot_VQ\.fwu\.sig\)/],
      ['63 bytes', FILE, good.subarray(0, 63), /no signature \(a signature is 64 bytes\)/],
      ['65 bytes', FILE, Buffer.concat([good, Buffer.from([0])]), /no signature \(a signature is 64 bytes\)/],
      ['another key\'s', FILE, signed('stranger.pem', FILE), /not signed by the device's maker/],
      ['one byte changed, CRC made right', resealed(), good, /not signed by the device's maker/],
    ];
    for (const [what, file, sig, sentence] of cases) {
      const folder = tempDir('pelweb-');
      t.wire.opens = [];
      const { context, page } = await openPage(t.browser, t.url, t.wire.url, { granted: true });
      try {
        await chooseFiles(page, folder, [['PelBoot_VQ.fwu', file], ...(sig ? [[SIG, sig]] : [])]);
        await page.waitForSelector('#hint', { state: 'visible', timeout: 15000 });
        const hintText = await page.textContent('#hint');
        // Named a signature refusal, never a damaged file.
        assert.match(hintText, /^Signature refused: this update file is not written, and the device is not touched: /, what);
        assert.match(hintText, sentence, what);
        assert.match(await page.textContent('#file-name'), /, signature refused$/, what);
        assert.ok(await page.isDisabled('#connect'), `${what}: Connect stays off`);
        assert.ok(!(await page.isVisible('#run')), `${what}: no run`);
        assert.deepEqual(t.wire.opens, [], `${what}: no port opened`);
        if (what === 'another key\'s') await look(t, page, 'refused-signature');
      } finally { await context.close(); fs.rmSync(folder, { recursive: true, force: true }); }
    }
  }],
  ['the file and its .sig published beside the page are offered together: written', async (t) => {
    const folder = tempDir('pelweb-');
    await t.device.power('', folder);
    const beside = path.join(t.site, 'PelBoot_VQ.fwu');
    fs.writeFileSync(beside, FILE);
    fs.writeFileSync(beside + '.sig', signed('maker-b.pem', FILE));
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, { granted: true, chooserCancels: true });
    try {
      await page.waitForSelector('#connect:not([disabled])', { timeout: 15000 });
      assert.match(await page.textContent('#file-name'), /published with this page \(version 2\.0\), checked, signed by the maker/);
      await updateByKeyboard(t, page, folder);
    } finally {
      await context.close();
      fs.rmSync(beside);
      fs.rmSync(beside + '.sig');
      fs.rmSync(folder, { recursive: true, force: true });
    }
  }],
];

// ---- over WebUSB: the page's own FTDI driver and the stand-in FT232R ----

const USB_CHOSEN = "localStorage.setItem('pelupdate.transport', 'usb');";
const LATENCY_SET = [9, 2, 1];  // the latency timer request: 2 ms, the chip's first port

// Connect, answer Y and wait for the end; the transcript.
async function updateOverUsb(t, page) {
  await connectToQuestion(page, 15000);
  await page.keyboard.press('y');
  await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
  return transcript(page);
}

async function flashHoldsPayload(t, folder) {
  const flash = await t.device.flash(folder, FLASH_SEEN);
  assert.ok(flash.subarray(0, PAYLOAD_LEN).equals(PAYLOAD), 'the flash holds the payload');
}

const USB_CASES = [
  ['WebUSB only (a phone): a whole update over the page\'s driver, the latency timer set as the console sets it', async (t) => {
    await t.device.power('erase_ms 300\nprogram_ms 5\n', t.folder);
    t.wire.controls = [];
    const { context, page, errors } = await openPage(t.browser, t.url, t.wire.url, {}, '', { usb: { noSerial: true } });
    try {
      assert.ok(!(await page.isVisible('#transport')), 'no choice where there is one way');
      await chooseFile(page, t.folder, FILE);
      assert.equal(await updateOverUsb(t, page), COMPLETE);
      await flashHoldsPayload(t, t.folder);
      assert.deepEqual(t.wire.opens, [1500000, 115200]);
      // Each open: reset, rate, 8N1, no flow control, DTR and RTS, both
      // purges; then the core's latency timer.
      const opening = [[0, 0, 1], [3, 2, 0], [4, 8, 1], [2, 0, 1], [1, 0x0303, 1], [0, 1, 1], [0, 2, 1]];
      const at115200 = t.wire.controls.findIndex(([r, v]) => r === 3 && v === 0x1A);
      assert.deepEqual(t.wire.controls.slice(0, 8), [...opening, LATENCY_SET]);
      assert.deepEqual(t.wire.controls.slice(at115200 - 1, at115200 + 7),
        [[0, 0, 1], [3, 0x1A, 0], ...opening.slice(2), LATENCY_SET]);
      assert.match(await page.textContent('#run-port'), /FTDI adapter \(0403:6001\) over USB/);
      assert.doesNotMatch(await page.textContent('#speed'), /latency/);
      assert.equal(t.wire.socket, null, 'the port is closed');
      await look(t, page, 'usb-done');
      assert.deepEqual(errors, []);
    } finally { await context.close(); }
  }],
  ['WebUSB: a ParityError in block 2\'s echo and a BreakError in the versions\' reply: the run completes', async (t) => {
    for (const lineError of [{ rate: 115200, after: IN_BLOCK_2_ECHO, name: 'ParityError' },
      { rate: 115200, after: IN_VERSIONS, name: 'BreakError' }]) {
      await t.device.power('', t.folder);
      t.wire.lineError = lineError;
      const { context, page } = await openPage(t.browser, t.url, t.wire.url, {}, '', { usb: { noSerial: true } });
      try {
        await chooseFile(page, t.folder, FILE);
        assert.equal(await updateOverUsb(t, page), COMPLETE, lineError.name);
        assert.equal(t.wire.lineError, null, 'the line error was put in');
        await flashHoldsPayload(t, t.folder);
      } finally { t.wire.lineError = null; await context.close(); }
    }
  }],
  ['WebUSB: the cable pulled during block 2 ends with "Data exchange error.", then a rerun completes', async (t) => {
    await t.device.power('program_ms 50\n', t.folder);
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, {}, '', { usb: { noSerial: true } });
    try {
      await chooseFile(page, t.folder, FILE);
      await connectToQuestion(page, 15000);
      await page.keyboard.press('y');
      await t.device.waitFor((l) => l === 'programmed 1', 30000);
      t.wire.unplug();
      await t.device.command('unplug');
      await page.waitForSelector('#again', { state: 'visible', timeout: 30000 });
      const text = await transcript(page);
      assert.ok(text.startsWith(VERSIONS + 'Y \nErase OK.\n') && text.endsWith('\nData exchange error.'), JSON.stringify(text));
      assert.match(await page.textContent('#run-hint'), /went away/);
      await look(t, page, 'usb-pulled');
      t.wire.plug();
      await t.device.command('plug');
      await page.click('#again');
      await page.click('#connect');
      await waitText(page, () => document.getElementById('transcript').textContent.endsWith('(Y or N)? \n'), 30000);
      await page.keyboard.press('y');
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
      assert.ok((await transcript(page)).endsWith('Y \n' + PROGRESS + 'FirmWare update OK.'));
      await flashHoldsPayload(t, t.folder);
    } finally { t.wire.plug(); await context.close(); }
  }],
  ['WebUSB on request on a computer: chosen by keyboard, said how the system\'s driver lets go, remembered, undone', async (t) => {
    await t.device.power('', t.folder);
    t.wire.controls = [];
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, { granted: true }, '', { usb: {} });
    try {
      assert.ok(await page.isVisible('#transport'));
      assert.ok(!(await page.isChecked('#use-usb')));
      assert.ok(!(await page.isVisible('#usb-note')));
      await chooseFile(page, t.folder, FILE);
      await page.waitForSelector('#connect:not([disabled])');
      // By keyboard: Tab to the choice, Space to take it.
      await page.focus('#connect');
      let tabs = 0;
      while (!(await page.evaluate(() => document.activeElement.id === 'use-usb')) && tabs++ < 5) {
        await page.keyboard.press('Tab');
      }
      await page.keyboard.press('Space');
      assert.ok(await page.isChecked('#use-usb'));
      assert.match(await page.textContent('#usb-note'), /ftdi_sio.*sudo rmmod ftdi_sio.*AutomaticUsbDetach/s);
      assert.equal(await page.evaluate(() => localStorage.getItem('pelupdate.transport')), 'usb');
      await look(t, page, 'usb-chosen');
      // The next visit keeps the choice, and runs over the page's driver.
      await page.reload();
      await page.waitForSelector('#setup');
      assert.ok(await page.isChecked('#use-usb'));
      await chooseFile(page, t.folder, FILE);
      assert.equal(await updateOverUsb(t, page), COMPLETE);
      assert.ok(t.wire.controls.some((c) => c.join() === LATENCY_SET.join()), 'the latency timer set');
      // Undone: Web Serial again, no vendor request.
      await page.click('#again');
      await page.click('#use-usb');
      assert.equal(await page.evaluate(() => localStorage.getItem('pelupdate.transport')), 'serial');
      assert.ok(!(await page.isVisible('#usb-note')));
      t.wire.controls = [];
      await t.device.power('', t.folder);
      assert.equal(await updateOverUsb(t, page), COMPLETE);
      assert.deepEqual(t.wire.controls, [], 'no vendor request over Web Serial');
      assert.match(await page.textContent('#run-port'), /^FTDI adapter \(0403:6001\)$/);
    } finally { await context.close(); }
  }],
  ['WebUSB, an FT2232H: its port B chosen and remembered; the update runs on port B at the H chip\'s divisors', async (t) => {
    await t.device.power('', t.folder);
    t.wire.controls = [];
    t.wire.openedPorts = [];
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, {}, '',
      { usb: { noSerial: true, chip: '2232H', granted: true } });
    try {
      await page.waitForSelector('#chip-port-choice', { state: 'visible' });
      assert.match(await page.textContent('#port-name'), /^FTDI adapter \(0403:6010, port A\) over USB$/);
      await page.selectOption('#chip-port', '1');
      assert.match(await page.textContent('#port-name'), /^FTDI adapter \(0403:6010, port B\) over USB$/);
      await look(t, page, 'usb-chip-port');
      await page.reload();
      await page.waitForSelector('#chip-port-choice', { state: 'visible' });
      assert.equal(await page.inputValue('#chip-port'), '1', 'port B remembered');
      await chooseFile(page, t.folder, FILE);
      assert.equal(await updateOverUsb(t, page), COMPLETE);
      await flashHoldsPayload(t, t.folder);
      assert.deepEqual(t.wire.openedPorts, [1, 1], 'both opens on port B');
      // wIndex: the port (2 for B) and, above it, the 12 MHz clock's bit.
      assert.deepEqual(t.wire.controls.filter(([r]) => r === 3), [[3, 8, 0x0202], [3, 0xC068, 0x0202]]);
      assert.deepEqual(t.wire.controls.filter(([r]) => r === 9), [[9, 2, 2], [9, 2, 2]]);
    } finally { await context.close(); }
  }],
  ['WebUSB chosen while the system\'s driver holds the adapter: "Data exchange error." and how to let go', async (t) => {
    await t.device.power('', t.folder);
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, {}, USB_CHOSEN,
      { usb: { claimRefused: true, granted: true } });
    try {
      await chooseFile(page, t.folder, FILE);
      await page.waitForSelector('#connect:not([disabled])');
      await page.click('#connect');
      await page.waitForSelector('#again', { state: 'visible', timeout: 30000 });
      assert.equal(await transcript(page), 'Data exchange error.');
      assert.match(await page.textContent('#run-hint'), /could not take over the adapter.*sudo rmmod ftdi_sio/s);
      assert.deepEqual(t.wire.opens, []);
      await look(t, page, 'usb-refused');
    } finally { await context.close(); }
  }],
];

// The page's own faults and offers, beyond the console's text.
const PAGE_CASES = [
  ['built without the maker\'s keys: says it takes unsigned files, and a .sig given is not called checked', async (t) => {
    await t.device.power('', t.folder);
    const { context, page } = await openPage(t.browser, t.url, t.wire.url);
    try {
      await page.waitForSelector('#trust', { state: 'visible', timeout: 15000 });
      assert.equal(await page.textContent('#trust'), 'This page accepts unsigned update files: it ' +
        'checks each file\'s CRC, not the maker\'s signature.');
      const sig = Buffer.alloc(64, 7);
      await page.setInputFiles('#file-input', [['PelBoot_VQ.fwu', FILE], ['PelBoot_VQ.fwu.sig', sig]].map(([name, bytes]) => {
        const p = path.join(t.folder, name);
        fs.writeFileSync(p, bytes);
        return p;
      }));
      await page.waitForSelector('#connect:not([disabled])', { timeout: 15000 });
      assert.equal(await page.textContent('#file-name'), 'PelBoot_VQ.fwu (version 2.0), CRC checked; ' +
        '.sig not checked');
      await look(t, page, 'unsigned-accepted');
    } finally { await context.close(); }
  }],
  ...USB_CASES,
  ['a new version replaces the old whole, once no tab of it is open; a server between two versions changes nothing', async (t) => {
    const site = tempDir('pelweb-versions-');
    fs.cpSync(t.site, site, { recursive: true });
    const own = await serve(site);
    const { context, page } = await openPage(t.browser, own.url, t.wire.url, { granted: true });
    const keys = (p) => p.evaluate(() => caches.keys());
    const css = (p) => p.evaluate(() => fetch('page.css').then((r) => r.text()));
    // The registration's update, to its end: the new version's worker
    // installed (and waiting for the old tabs) or given up.
    const update = (p) => p.evaluate(async () => {
      const r = await navigator.serviceWorker.getRegistration();
      await r.update();
      const w = r.installing;
      if (!w) return r.waiting ? 'installed' : 'none';
      return new Promise((resolve) => {
        w.onstatechange = () => { if (w.state === 'installed' || w.state === 'redundant') resolve(w.state); };
      });
    });
    try {
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 30000 });
      const old = await keys(page);
      assert.equal(old.length, 1);
      const oldCss = await css(page);
      // Version 2 changes page.css; its sw.js is on the server before the file.
      const newCss = oldCss + '\n/* version 2 */\n';
      const sw = fs.readFileSync(path.join(site, 'sw.js'), 'utf8');
      const digest = crypto.createHash('sha256').update(oldCss).digest('hex');
      assert.ok(sw.includes(digest));
      fs.writeFileSync(path.join(site, 'sw.js'), sw.replace(digest, crypto.createHash('sha256').update(newCss).digest('hex'))
        .replace(/'pelupdate-' \+ '[0-9a-f]+'/, "'pelupdate-' + 'version-2'"));
      assert.equal(await update(page), 'redundant', 'a version with a file of another is not installed');
      assert.deepEqual(await keys(page), old);
      assert.equal(await css(page), oldCss);
      // The whole of version 2: installed beside the old, which the open tab keeps using.
      fs.writeFileSync(path.join(site, 'page.css'), newCss);
      assert.equal(await update(page), 'installed');
      assert.equal(await css(page), oldCss, 'the open tab keeps its own version');
      // The tab closed, the page opened again: version 2 alone.
      await page.close();
      const again = await context.newPage();
      await again.goto(own.url);
      await again.waitForFunction(() => caches.keys().then((k) => k.length === 1 && k[0] === 'pelupdate-version-2'),
        null, { timeout: 15000, polling: 100 });
      await again.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 15000 });
      assert.equal(await css(again), newCss);
    } finally { own.stop(); await context.close(); fs.rmSync(site, { recursive: true, force: true }); }
  }],
  ['installed once, the page works with no network: its server stopped, reloaded, a whole update', async (t) => {
    await t.device.power('', t.folder);
    // A server of its own, stopped halfway.
    const own = await serve(t.site);
    const { context, page, installed } = await openPage(t.browser, own.url, t.wire.url, { granted: true });
    try {
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 30000 });
      const manifest = await page.evaluate(() => fetch(document.querySelector('link[rel=manifest]').href).then((r) => r.json()));
      assert.equal(manifest.display, 'standalone');
      own.stop();
      const port = Number(new URL(own.url).port);
      for (let i = 0; await new Promise((resolve) => net.connect(port, '127.0.0.1').on('connect', function () {
        this.destroy(); resolve(true);
      }).on('error', () => resolve(false))); i++) {
        assert.ok(i < 100, 'the server stopped');
        await sleep(50);
      }
      const workers = installed.length;
      await page.reload();
      await page.waitForSelector('#setup', { timeout: 15000 });
      while (installed.length === workers) await sleep(20);
      await Promise.all(installed);
      assert.deepEqual(await page.evaluate(() => caches.keys()), [await page.evaluate(() =>
        caches.keys().then((k) => k.find((n) => n.startsWith('pelupdate-'))))], 'one version kept');
      await chooseFile(page, t.folder, FILE);
      await connectToQuestion(page, 15000);
      await page.keyboard.press('y');
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
      assert.equal(await transcript(page), COMPLETE);
      const flash = await t.device.flash(t.folder, FLASH_SEEN);
      assert.ok(flash.subarray(0, PAYLOAD_LEN).equals(PAYLOAD), 'the flash holds the payload');
    } finally { own.stop(); await context.close(); }
  }],
  ['neither Web Serial nor WebUSB in the browser: the browsers that work are named', async (t) => {
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, {},
      'delete Navigator.prototype.serial; delete Navigator.prototype.usb;');
    try {
      assert.ok(await page.isVisible('#unsupported'));
      assert.ok(!(await page.isVisible('#setup')));
      assert.match(await page.textContent('#unsupported'),
        /lacks what the updater needs: access to serial ports \(Web Serial\) or to USB devices \(WebUSB\)\. .*Chrome/s);
      await look(t, page, 'unsupported');
    } finally { await context.close(); }
  }],
  ['no port chosen: a hint, and nothing run', async (t) => {
    await t.device.power('', t.folder);
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, { chooserCancels: true });
    try {
      await chooseFile(page, t.folder, FILE);
      await page.waitForSelector('#connect:not([disabled])');
      await page.click('#connect');
      await page.waitForSelector('#hint', { state: 'visible' });
      assert.match(await page.textContent('#hint'), /No adapter chosen.*dialout.*raw-usb/s);
      await look(t, page, 'no-adapter-chosen');
      assert.ok(!(await page.isVisible('#run')));
      assert.deepEqual(t.wire.opens, []);
    } finally { await context.close(); }
  }],
  ['the port granted on an earlier visit is used without the chooser; the file beside the page is offered first', async (t) => {
    await t.device.power('', t.folder);
    const beside = path.join(t.site, 'PelBoot_VQ.fwu');
    fs.writeFileSync(beside, FILE);
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, { granted: true, chooserCancels: true });
    try {
      await page.waitForSelector('#connect:not([disabled])');
      assert.match(await page.textContent('#file-name'), /PelBoot_VQ\.fwu, published with this page \(version 2\.0\), CRC checked$/);
      assert.match(await page.textContent('#port-name'), /FTDI adapter \(0403:6001\)/);
      await page.click('#connect');
      await waitText(page, () => document.getElementById('transcript').textContent.endsWith('(Y or N)? \n'));
      await page.keyboard.press('Y');
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
      assert.equal(await transcript(page), COMPLETE);
    } finally { await context.close(); fs.rmSync(beside); }
  }],
  ['the port busy elsewhere: "Data exchange error." and a hint', async (t) => {
    await t.device.power('', t.folder);
    t.wire.busy = true;
    const { context, page } = await openPage(t.browser, t.url, t.wire.url);
    try {
      await chooseFile(page, t.folder, FILE);
      await page.waitForSelector('#connect:not([disabled])');
      await page.click('#connect');
      await page.waitForSelector('#again', { state: 'visible', timeout: 30000 });
      assert.equal(await transcript(page), 'Data exchange error.');
      assert.match(await page.textContent('#run-hint'), /would not open.*dialout.*another program|would not open.*dialout.*other program/s);
      assert.deepEqual(t.wire.opens, []);
    } finally { t.wire.busy = false; await context.close(); }
  }],
  ['the cable pulled during block 2, then plugged in again and a rerun completes', async (t) => {
    await t.device.power('program_ms 50\n', t.folder);
    const { context, page } = await openPage(t.browser, t.url, t.wire.url);
    try {
      await chooseFile(page, t.folder, FILE);
      await connectToQuestion(page);
      await page.keyboard.press('y');
      await t.device.waitFor((l) => l === 'programmed 1', 30000);
      t.wire.unplug();
      await t.device.command('unplug');
      await page.waitForSelector('#again', { state: 'visible', timeout: 30000 });
      const text = await transcript(page);
      assert.ok(text.startsWith(VERSIONS + 'Y \nErase OK.\n') && text.endsWith('\nData exchange error.'), JSON.stringify(text));
      assert.match(await page.textContent('#run-hint'), /went away/);
      assert.equal(t.wire.socket, null);
      t.wire.plug();
      await t.device.command('plug');
      t.wire.writes = [];
      await page.click('#again');
      await page.click('#connect');
      // The device is still in its bootloader: the handshake goes unanswered, the rest as ever.
      await waitText(page, () => document.getElementById('transcript').textContent.endsWith('(Y or N)? \n'), 30000);
      await page.keyboard.press('y');
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
      const again = await transcript(page);
      assert.ok(again.endsWith('Y \n' + PROGRESS + 'FirmWare update OK.'), JSON.stringify(again));
      const flash = await t.device.flash(t.folder, FLASH_SEEN);
      assert.ok(flash.subarray(0, PAYLOAD_LEN).equals(PAYLOAD), 'the flash holds the payload');
    } finally { t.wire.plug(); await context.close(); }
  }],
  ['leaving during programming asks first; staying lets the update finish', async (t) => {
    await t.device.power('program_ms 150\n', t.folder);
    const { context, page } = await openPage(t.browser, t.url, t.wire.url);
    try {
      await chooseFile(page, t.folder, FILE);
      await connectToQuestion(page);
      await page.click('#answer-y');
      await t.device.waitFor((l) => l === 'programmed 1', 30000);
      const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.type()); d.dismiss(); }));
      await page.close({ runBeforeUnload: true });
      assert.equal(await asked, 'beforeunload');
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
      assert.equal(await transcript(page), COMPLETE);
    } finally { await context.close(); }
  }],
  ['the whole update with the keyboard alone, each state checked', async (t) => {
    await t.device.power('program_ms 60\n', t.folder);
    const file = path.join(t.folder, 'PelBoot_VQ.fwu');
    fs.writeFileSync(file, FILE);
    const { context, page, errors } = await openPage(t.browser, t.url, t.wire.url);
    const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
    try {
      await look(t, page, 'start');
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'choose-file');
      // The system's file dialog is out of the page's reach: the file as it would choose it.
      await page.setInputFiles('#file-input', file);
      await page.waitForSelector('#connect:not([disabled])');
      await look(t, page, 'file-chosen');
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'connect');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#answer', { state: 'visible', timeout: 30000 });
      assert.match(await stateText(page), /^Waiting for your answer/);
      assert.equal(await focused(), 'answer-y');
      await look(t, page, 'question');
      // Tab reaches N and back; Enter presses the focused button.
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'answer-n');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), 'answer-y');
      await page.keyboard.press('Enter');
      await t.device.waitFor((l) => l === 'programmed 1', 30000);
      assert.match(await stateText(page), /^Writing block [1-4] of 4$/);
      assert.equal(await focused(), 'stop');
      assert.equal(await page.getAttribute('#transcript', 'role'), 'log');
      assert.equal(await page.getAttribute('#transcript', 'aria-live'), 'off');
      await look(t, page, 'writing');
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
      assert.equal(await transcript(page), COMPLETE);
      assert.equal(await focused(), 'again');
      assert.match(await page.textContent('#run-file'), /PelBoot_VQ\.fwu \(version 2\.0\)/);
      assert.match(await page.textContent('#run-port'), /FTDI adapter \(0403:6001\)/);
      assert.match(await page.textContent('#speed'), /latency/);
      // The messages saved: what the console showed, with the file and the adapter.
      const download = page.waitForEvent('download');
      await page.click('#save');
      const saved = fs.readFileSync(await (await download).path(), 'latin1');
      assert.ok(saved.includes(COMPLETE) && saved.includes('PelBoot_VQ.fwu (version 2.0)') &&
        saved.includes('Done: the device runs the new firmware.'), saved);
      await page.focus('#again');
      await page.keyboard.press('Enter');
      assert.equal(await focused(), 'connect');
      assert.deepEqual(errors, []);
    } finally { await context.close(); }
  }],
  ['two adapters alike, listed in another order in the worker: the chosen one is opened', async (t) => {
    await t.device.power('', t.folder);
    t.wire.openedPorts = [];
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, { ports: 2, chosen: 1, workerReversed: true });
    try {
      await chooseFile(page, t.folder, FILE);
      await connectToQuestion(page);
      await page.keyboard.press('y');
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
      assert.equal(await transcript(page), COMPLETE);
      assert.deepEqual(t.wire.openedPorts, [1, 1], 'every open on the chosen adapter');
    } finally { await context.close(); }
  }],
  ['two adapters alike where a port cannot be handed to the worker: no guess, nothing opened', async (t) => {
    await t.device.power('', t.folder);
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, { ports: 2, chosen: 1, portNotTransferable: true });
    try {
      await chooseFile(page, t.folder, FILE);
      await page.waitForSelector('#connect:not([disabled])');
      await page.click('#connect');
      await page.waitForSelector('#again', { state: 'visible', timeout: 30000 });
      assert.equal(await transcript(page), 'Data exchange error.');
      assert.match(await page.textContent('#run-hint'), /Two adapters of the same kind/);
      assert.deepEqual(t.wire.opens, []);
    } finally { await context.close(); }
  }],
  ['a double click on Connect and a second run sent to the worker: one run', async (t) => {
    await t.device.power('', t.folder);
    const { context, page, errors } = await openPage(t.browser, t.url, t.wire.url);
    try {
      await chooseFile(page, t.folder, FILE);
      await page.waitForSelector('#connect:not([disabled])');
      await page.dblclick('#connect');
      await waitText(page, () => document.getElementById('transcript').textContent.endsWith('(Y or N)? \n'));
      await page.workers()[0].evaluate(() => self.dispatchEvent(new MessageEvent('message',
        { data: { type: 'run', port: null, portInfo: { usbVendorId: 0x0403, usbProductId: 0x6001 } } })));
      await sleep(500);
      await page.keyboard.press('y');
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
      assert.equal(await transcript(page), COMPLETE);
      assert.deepEqual(t.wire.opens, [1500000, 115200]);
      assert.deepEqual(errors, []);
    } finally { await context.close(); }
  }],
  ['the worker or its module fails to load: said in a sentence, not a grey Connect button or a stack', async (t) => {
    for (const [file, shot] of [['core_worker.js', 'worker-missing'], ['pelupdate.wasm', 'module-missing']]) {
      const { context, page } = await openPage(t.browser, t.url, t.wire.url, {}, '', {
        noWorker: true,
        prepare: (context) => context.route('**/' + file, (r) => r.fulfill({ status: 404, body: 'gone' })),
      });
      page.on('console', () => {});
      try {
        await page.waitForSelector('#hint', { state: 'visible', timeout: 15000 });
        const text = await page.textContent('#hint');
        assert.match(text, /did not load|fault it cannot go on from/, file);
        assert.doesNotMatch(text, /\bat \S+:\d+|Error:/, file);
        assert.ok(await page.isDisabled('#connect'));
        await look(t, page, shot);
      } finally { await context.close(); }
    }
  }],
  ['the launcher\'s headers: CSP and nosniff; other hosts and files refused; the page runs under its CSP', async (t) => {
    const get = (p, host) => new Promise((resolve, reject) => {
      const u = new URL(t.url);
      http.get({ host: '127.0.0.1', port: u.port, path: p, headers: { Host: host || u.host } }, (res) => {
        res.resume();
        res.on('end', () => resolve(res));
      }).on('error', reject);
    });
    const index = await get('/');
    assert.equal(index.statusCode, 200);
    assert.equal(index.headers['content-security-policy'], "default-src 'self'; script-src 'self' " +
      "'wasm-unsafe-eval'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    assert.equal(index.headers['x-content-type-options'], 'nosniff');
    assert.equal((await get('/pelupdate.wasm')).headers['content-type'], 'application/wasm');
    assert.equal((await get('/', 'attacker.example:80')).statusCode, 421);
    // localhost may be answered by another program (on ::1): the page runs
    // at 127.0.0.1 alone.
    assert.equal((await get('/', `localhost:${new URL(t.url).port}`)).statusCode, 421);
    for (const p of ['/serve.py', '/README.txt', '/../index.html', '/%2e%2e/serve.py']) {
      assert.equal((await get(p)).statusCode, 404, p);
    }
    // The page itself under that policy: the worker starts, the module
    // compiles, the file is checked, and nothing is blocked.
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, {}, '', { csp: true });
    const blocked = [];
    page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) blocked.push(m.text()); });
    try {
      await chooseFile(page, t.folder, FILE);
      await page.waitForSelector('#connect:not([disabled])', { timeout: 15000 });
      assert.deepEqual(blocked, []);
    } finally { await context.close(); }
  }],
  ['the launcher: the same address at every start, the next port when taken, a sentence when the asked one is', async (t) => {
    const start = (extra = []) => new Promise((resolve) => {
      const proc = spawn('sh', [path.join(t.site, 'start-linux.sh'), '--no-browser', ...extra],
        { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '', err = '';
      proc.stderr.on('data', (d) => { err += d; });
      const lines = readline.createInterface({ input: proc.stdout });
      lines.on('line', (line) => {
        out += line + '\n';
        const m = /(http:\/\/127\.0\.0\.1:(\d+)\/)/.exec(line);
        if (m) resolve({ url: m[1], port: Number(m[2]), out, stop: () => new Promise((r) => { proc.once('exit', r); proc.kill(); }) });
      });
      proc.on('exit', (code) => resolve({ code, out, err }));
    });
    const first = await start();
    assert.ok(first.url, JSON.stringify(first));
    await first.stop();
    const second = await start();
    assert.equal(second.url, first.url, 'a second start serves at the same address');
    await second.stop();
    // The port taken by another program: the next one, and said.
    const other = net.createServer();
    await new Promise((r) => other.listen(first.port, '127.0.0.1', r));
    try {
      const moved = await start();
      assert.ok(moved.url && moved.url !== first.url, JSON.stringify(moved));
      assert.match(moved.out, new RegExp(`Port ${first.port} is taken by another program`));
      await moved.stop();
      const refused = await start(['--port', String(first.port)]);
      assert.equal(refused.code, 1);
      assert.equal(refused.err.trim(), `Port ${first.port} is taken by another program. Start it with another --port.`);
    } finally { other.close(); }
  }],
  ['the page\'s address is the launcher\'s alone: a server of another program on [::1] at its port, or on its port first, never gets the page\'s request', async (t) => {
    // The browser the launcher opens: a stand-in under every name it looks
    // for, which notes the address it was sent to; the real Chromium then
    // goes there.
    const bin = tempDir('pelweb-browser-');
    const noted = path.join(bin, 'address');
    for (const name of ['google-chrome', 'google-chrome-stable', 'microsoft-edge', 'microsoft-edge-stable',
      'chromium', 'chromium-browser', 'brave-browser', 'opera']) {
      fs.writeFileSync(path.join(bin, name), `#!/bin/sh\nprintf '%s' "$1" > '${noted}.part' && mv '${noted}.part' '${noted}'\n`,
        { mode: 0o755 });
    }
    const env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };
    const start = (port) => new Promise((resolve) => {
      const proc = spawn('sh', [path.join(t.site, 'start-linux.sh'), '--port', String(port)],
        { stdio: ['ignore', 'pipe', 'pipe'], env });
      let out = '', err = '';
      proc.stdout.on('data', (d) => { out += d; });
      proc.stderr.on('data', (d) => { err += d; });
      const stop = () => new Promise((r) => { if (proc.exitCode !== null) r(); else { proc.once('exit', r); proc.kill(); } });
      proc.on('exit', (code) => resolve({ code, out, err, stop }));
      (async () => {
        for (let i = 0; i < 200 && !fs.existsSync(noted) && proc.exitCode === null; i++) await sleep(50);
        if (fs.existsSync(noted)) resolve({ address: fs.readFileSync(noted, 'utf8'), out, err, stop });
      })();
    });
    // Servers of the test's own, standing for another program: each counts
    // the requests it is sent.
    const others = [];
    const listen = (host, port) => new Promise((resolve, reject) => {
      const other = http.createServer((req, res) => {
        other.requests.push(req.url);
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<title>another program</title>');
      });
      other.requests = [];
      other.once('error', reject);
      other.listen({ host, port, ipv6Only: true }, () => { others.push(other); resolve(other); });
    });
    try {
      // On [::1] first, at the port the launcher is then asked to serve on.
      const v6 = await listen('::1', 0);
      const port = v6.address().port;
      const served = await start(port);
      try {
        assert.ok(served.address, JSON.stringify(served));
        assert.match(served.out, new RegExp(`The update page is at ${served.address.replace(/\./g, '\\.')}\n`));
        const context = await t.browser.newContext();
        try {
          const page = await context.newPage();
          const response = await page.goto(served.address);
          assert.deepEqual(v6.requests, [], 'the other program on [::1] was sent the page\'s request');
          assert.equal(response.status(), 200);
          await page.waitForSelector('#connect');
        } finally { await context.close(); }
      } finally { await served.stop(); }
      fs.rmSync(noted, { force: true });

      // The port taken first, on 127.0.0.1 and [::1] alike: the launcher
      // does not start, says why, and sends the browser nowhere.
      const taken = await listen('127.0.0.1', 0);
      const takenV6 = await listen('::1', taken.address().port);
      const refused = await start(taken.address().port);
      assert.equal(refused.code, 1, JSON.stringify(refused));
      assert.equal(refused.err.trim(),
        `Port ${taken.address().port} is taken by another program. Start it with another --port.`);
      assert.ok(!fs.existsSync(noted), 'a browser was opened');
      assert.deepEqual([taken.requests, takenV6.requests], [[], []]);
    } finally {
      for (const other of others) other.close();
      fs.rmSync(bin, { recursive: true, force: true });
    }
  }],
];

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  const unpacked = tempDir('pelweb-site-');
  const site = unpackArchive(args.zip, unpacked);
  const device = new Device(args.device);
  await device.ready;
  const wire = new Wire(device.slave);
  await wire.listen();
  const server = await serve(site);
  const browser = await launchBrowser(args.playwright, CHROMIUM);
  const t = { device, wire, browser, url: server.url, site, folder: tempDir('pelweb-'), shots: new Set() };
  const started = Date.now();
  let ran = 0, failed = 0;
  try {
    for (const c of args.keys || args.part === 'page' ? [] : CASES) {
      if (args.only && !c.name.includes(args.only)) continue;
      const t0 = Date.now();
      try {
        await runCase(t, c);
        console.log(`ok   ${c.name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${c.name}: ${e.stack || e}`);
      }
      ran++;
    }
    for (const [name, fn] of args.keys ? KEYED_CASES : args.part === 'updates' ? [] : PAGE_CASES) {
      if (args.only && !name.includes(args.only)) continue;
      const t0 = Date.now();
      wire.opens = [];
      try {
        await fn(t);
        console.log(`ok   ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${name}: ${e.stack || e}`);
      }
      ran++;
    }
  } finally {
    await browser.close();
    server.stop();
    wire.stop();
    device.stop();
    fs.rmSync(unpacked, { recursive: true, force: true });
  }
  console.log(`${ran} cases, ${failed} failed, ${((Date.now() - started) / 1000).toFixed(1)} s`);
  for (const shot of [...t.shots].sort()) console.log(`screenshot: ${shot}`);
  if (ran === 0) { console.log('no case ran'); process.exit(1); }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
