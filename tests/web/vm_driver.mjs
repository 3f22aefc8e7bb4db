// Runs inside the QEMU machine: the web archive's page, served by its own
// launcher, in headless Chromium, whose serial port is the emulated FT232 on
// ftdi_sio, granted to the page by the enterprise policy (no chooser, no
// stand-in). One browser for all cases, in order; each case's transcript is
// written to OUT/<case>.txt, and the host, which watches the device, is told
// by lines on standard output:
//   @@ready <case>     waiting for a line on standard input before the case
//   @@started <case>   the run has been started
//   @@pulled           the pulled run has ended; the cable may go back in
//   @@done <case>      the case's transcript is written
// Cases: complete, decline, pull (ends when the adapter
// has gone), rerun (waits until the adapter is back), stop.
//
// Usage: node vm_driver.mjs --site DIR --playwright DIR --out DIR --cases a,b,...
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { launchBrowser, parseArgs, serve } from './harness.mjs';

const args = parseArgs(process.argv.slice(2), { site: String, playwright: String, out: String, cases: String, port: String });
const PORT = Number(args.port || 8123);
const say = (text) => process.stdout.write(text + '\n');
const transcript = (page) => page.$eval('#transcript', (e) => e.textContent);
const promptShown = (page) => page.waitForFunction(
  () => /\(Y or N\)\? \n$|Data exchange error\.$/.test(document.getElementById('transcript').textContent),
  null, { timeout: 120000, polling: 200 });

async function start(page) {
  // The port granted by the policy, once the machine lists it again.
  await page.waitForFunction(() => navigator.serial.getPorts().then((p) => p.length > 0), null,
    { timeout: 120000, polling: 500 });
  if (await page.isVisible('#again')) await page.click('#again');
  await page.waitForSelector('#connect:not([disabled])', { timeout: 120000 });
  await page.click('#connect');
}

async function finished(page, name) {
  await page.waitForSelector('#again', { state: 'visible', timeout: 180000 });
  fs.writeFileSync(path.join(args.out, name + '.txt'), await transcript(page), 'latin1');
  const hint = await page.$eval('#run-hint', (e) => e.textContent);
  fs.writeFileSync(path.join(args.out, name + '.hint'), hint);
}

const CASES = {
  async complete(page) {
    await start(page);
    say('@@started complete');
    await promptShown(page);
    await page.keyboard.press('y');
    await finished(page, 'complete');
  },
  async decline(page) {
    await start(page);
    say('@@started decline');
    await promptShown(page);
    await page.click('#answer-n');
    await finished(page, 'decline');
  },
  async pull(page) {
    await start(page);
    say('@@started pull');
    await promptShown(page);
    await page.keyboard.press('y');
    await finished(page, 'pull');
    say('@@pulled');
  },
  async rerun(page) {
    await start(page);
    say('@@started rerun');
    await promptShown(page);
    await page.keyboard.press('y');
    await finished(page, 'rerun');
  },
  async stop(page) {
    await start(page);
    say('@@started stop');
    await promptShown(page);
    await page.keyboard.press('y');
    await page.waitForFunction(() => document.getElementById('transcript').textContent.includes('\n0 %\n'),
      null, { timeout: 120000, polling: 100 });
    await page.click('#stop');
    await finished(page, 'stop');
  },
};

async function main() {
  fs.mkdirSync(args.out, { recursive: true });
  const server = await serve(args.site, PORT);
  const t0 = Date.now();
  const browser = await launchBrowser(args.playwright, '/usr/bin/chromium');
  say(`@@browser ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  try {
    const page = await browser.newPage({ viewport: { width: 900, height: 760 } });
    page.on('pageerror', (e) => say('@@pageerror ' + e));
    await page.goto(server.url);
    const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
    for (const name of args.cases.split(',')) {
      // The host sets the device up for the case meanwhile.
      say(`@@ready ${name}`);
      await lines.next();
      const t = Date.now();
      await CASES[name](page);
      say(`@@done ${name} ${((Date.now() - t) / 1000).toFixed(1)} s`);
    }
  } finally {
    await browser.close();
    server.stop();
  }
}

main().then(() => process.exit(0), (e) => { say('@@fault ' + (e.stack || e)); process.exit(1); });
