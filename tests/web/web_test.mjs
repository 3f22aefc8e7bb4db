// The page of the release's web archive, served by its own launcher, in
// Debian's Chromium, against the simulated device: the scenarios the console
// program passes, with the page's transcript compared byte for byte with the
// console's text and the device's flash with the file's payload; then the
// page's own faults (no port chosen, port busy, cable pulled and a rerun,
// leaving during programming). A screenshot after a complete update is kept.
//
// Usage: node tests/web/web_test.mjs --zip Z --device PTY_DEVICE --playwright DIR
//                                    [--chromium PATH] [--out DIR] [--only NAME]
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Device, Wire, launchBrowser, openPage, parseArgs, serve, tempDir, unpackArchive, updateFile,
} from './harness.mjs';

const args = parseArgs(process.argv.slice(2), {
  zip: String, device: String, playwright: String, chromium: String, out: String, only: String,
});
const CHROMIUM = args.chromium || '/usr/bin/chromium';
const OUT = path.resolve(args.out || 'build/web-test');

const PAYLOAD_LEN = 4 * 512 - 100;  // four blocks, the last one partial
const PAYLOAD = Buffer.from(Array.from({ length: PAYLOAD_LEN }, (_, i) => (i * 37 + (i >> 9)) & 0xFF));
const FILE = updateFile(PAYLOAD, 2, 0);
const FLASH_SEEN = 8 * 512;

const VERSIONS = 'Bootloader firmware version: \n1.5\nNew main firmware version: \n2.0\n' +
  'Old main firmware version: \n1.9\nDo you want to continue (Y or N)? \n';
const PROGRESS = 'Erase OK.\n0 %\n26 %\n52 %\n78 %\n';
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
    text: COMPLETE, flash: true, opens: [1500000, 115200], screenshot: true },
  { name: 'rejected block sent again', scenario: 'reject 1 1\n', keys: 'y', text: COMPLETE, flash: true,
    results: { '01': 5 } },
  { name: 'echo garbled on the wire', scenario: 'echo_corrupt 1 77\n', keys: 'y', text: COMPLETE, flash: true,
    results: { '01': 4, 'ff': 1 } },
  { name: 'answered N after other keys, with the button', scenario: '', keys: 'x', button: 'answer-n',
    text: VERSIONS + 'N \nExit.', flash: false },
  { name: 'answered with the Y button', scenario: '', button: 'answer-y', text: COMPLETE, flash: true },
  { name: 'Stop during programming', scenario: 'program_ms 100\n', keys: 'y', stopAt: 'programmed 1',
    stop: 'button', textEnd: 'Firmware update terminated by user.', textStart: VERSIONS + 'Y \nErase OK.\n0 %\n',
    fewerBlocks: true },
  { name: 'a key during programming', scenario: 'program_ms 100\n', keys: 'y', stopAt: 'programmed 1',
    stop: 'key', textEnd: 'Firmware update terminated by user.', textStart: VERSIONS + 'Y \nErase OK.\n0 %\n',
    fewerBlocks: true },
  { name: 'no answer to the version query', scenario: 'version_missing\n', text: 'Data exchange error.',
    hint: /did not answer/ },
  { name: 'corrupt update file', scenario: '', file: corrupt(FILE), text: 'Hex-file error.', opens: [],
    hint: /damaged/ },
  { name: 'twentieth rejection', scenario: 'reject 2 20\nprogram_ms 1\n', keys: 'y',
    text: VERSIONS + 'Y \nErase OK.\n0 %\n26 %\nData exchange error.', results: { '01': 22 } },
];

async function waitText(page, test, ms = 30000) {
  await page.waitForFunction(test, null, { timeout: ms, polling: 50 });
}

async function transcript(page) { return page.$eval('#transcript', (e) => e.textContent); }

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
        await waitText(page, () => document.getElementById('transcript').textContent.endsWith('(Y or N)? \n'));
        await page.waitForSelector('#answer', { state: 'visible' });
        if (c.keys) await page.keyboard.type(c.keys);
        if (c.button) await page.click('#' + c.button);
      }
      if (c.stopAt) {
        await t.device.waitFor((l) => l === c.stopAt, 30000);
        if (c.stop === 'button') await page.click('#stop');
        else await page.keyboard.press('q');
      }
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
    }
    const text = await transcript(page);
    if (c.text !== undefined) assert.equal(text, c.text);
    if (c.textStart) assert.ok(text.startsWith(c.textStart), JSON.stringify(text));
    if (c.textEnd) {
      assert.ok(text.endsWith(c.textEnd), JSON.stringify(text));
      assert.ok(!text.includes('FirmWare update OK.'));
    }
    if (c.hint) assert.match(await page.$eval('#run-hint', (e) => e.textContent), c.hint);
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
    if (c.screenshot) {
      const shot = path.join(OUT, 'complete-update.png');
      await page.screenshot({ path: shot, fullPage: true });
      t.screenshot = shot;
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// The page's own faults and offers, beyond the console's text.
const PAGE_CASES = [
  ['no Web Serial in the browser: the browsers that work are named', async (t) => {
    const { context, page } = await openPage(t.browser, t.url, t.wire.url, {},
      'delete Navigator.prototype.serial;');
    try {
      assert.ok(await page.isVisible('#unsupported'));
      assert.ok(!(await page.isVisible('#setup')));
      assert.match(await page.textContent('#unsupported'), /Google Chrome, Microsoft Edge.*Safari/s);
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
      assert.match(await page.textContent('#hint'), /No adapter chosen.*dialout/s);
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
      assert.match(await page.textContent('#file-name'), /PelBoot_VQ\.fwu, published with this page \(checked\)/);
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
      assert.match(await page.textContent('#run-hint'), /another program/);
      assert.deepEqual(t.wire.opens, []);
    } finally { t.wire.busy = false; await context.close(); }
  }],
  ['the cable pulled during block 2, then plugged in again and a rerun completes', async (t) => {
    await t.device.power('program_ms 50\n', t.folder);
    const { context, page } = await openPage(t.browser, t.url, t.wire.url);
    try {
      await chooseFile(page, t.folder, FILE);
      await page.waitForSelector('#connect:not([disabled])');
      await page.click('#connect');
      await waitText(page, () => document.getElementById('transcript').textContent.endsWith('(Y or N)? \n'));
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
      await page.waitForSelector('#connect:not([disabled])');
      await page.click('#connect');
      await waitText(page, () => document.getElementById('transcript').textContent.endsWith('(Y or N)? \n'));
      await page.click('#answer-y');
      await t.device.waitFor((l) => l === 'programmed 1', 30000);
      const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.type()); d.dismiss(); }));
      await page.close({ runBeforeUnload: true });
      assert.equal(await asked, 'beforeunload');
      await page.waitForSelector('#again', { state: 'visible', timeout: 60000 });
      assert.equal(await transcript(page), COMPLETE);
    } finally { await context.close(); }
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
  const t = { device, wire, browser, url: server.url, site, folder: tempDir('pelweb-') };
  const started = Date.now();
  let ran = 0, failed = 0;
  try {
    for (const c of CASES) {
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
    for (const [name, fn] of PAGE_CASES) {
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
  console.log(`${ran} cases, ${failed} failed, ${((Date.now() - started) / 1000).toFixed(1)} s` +
    (t.screenshot ? `; screenshot: ${t.screenshot}` : ''));
  if (ran === 0) { console.log('no case ran'); process.exit(1); }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
