// The page: it finds the update file and the adapter's port, hands both to
// the core in its worker, and draws what the core prints, exactly as the
// console shows it, with buttons for the answers, a progress bar and Stop.
'use strict';

const FTDI_VENDOR_ID = 0x0403;
const UPDATE_FILE = 'PelBoot_VQ.fwu';
// The core's outcomes, by number.
const Outcome = { ImageMissing: 0, ImageCorrupt: 1, LinkError: 2, Declined: 3, UserAbort: 4, Completed: 5 };
const STOP_KEY = 27;  // Stop is a key press like any other: Esc's code

const $ = (id) => document.getElementById(id);
let worker = null;
let workerReady = false;
let fileBytes = null;    // the chosen file, checked by the core
let fileOk = false;
let port = null;         // the chosen SerialPort
let running = false;
let lineBuffer = '';

function show(id, on) { $(id).hidden = !on; }
function hint(id, text) { $(id).textContent = text || ''; show(id, !!text); }

// ---- what the browser offers ----

function unsupported(text) {
  $('unsupported-text').textContent = text;
  show('unsupported', true);
  show('setup', false);
}

const BROWSERS = 'Google Chrome, Microsoft Edge, Opera or Chromium (version 137 or newer) on ' +
  'Windows, macOS, Linux or ChromeOS, or Firefox 151 or newer. Safari and browsers on phones ' +
  'and tablets cannot reach a serial port.';

function checkBrowser() {
  if (!window.isSecureContext) {
    unsupported('This page must be opened over https:// or from this computer (http://localhost): ' +
      'start it with the launcher that came with it.');
    return false;
  }
  if (!('serial' in navigator) || !('Worker' in window)) {
    unsupported('This browser cannot reach the USB serial adapter. Open this page in ' + BROWSERS);
    return false;
  }
  return true;
}

// ---- the update file ----

function setFile(name, buffer) {
  fileOk = false;
  fileBytes = buffer;
  $('file-name').textContent = name;
  updateConnect();
  if (workerReady) worker.postMessage({ type: 'file', bytes: buffer.slice(0) });
}

function onChecked(outcome) {
  if (outcome === -1) {
    fileOk = true;
    $('file-name').textContent += ' (checked)';
    updateConnect();
    return;
  }
  // The console's own run over a bad file: its message, and no device touched.
  startRun(-1, null);
}

async function offerPublishedFile() {
  try {
    const response = await fetch(UPDATE_FILE, { cache: 'no-store' });
    if (!response.ok || fileBytes) return;
    setFile(UPDATE_FILE + ', published with this page', await response.arrayBuffer());
  } catch (e) {
    // None beside the page: the technician chooses one.
  }
}

function wireFileInputs() {
  $('choose-file').addEventListener('click', () => $('file-input').click());
  $('file-input').addEventListener('change', async () => {
    const f = $('file-input').files[0];
    if (f) setFile(f.name, await f.arrayBuffer());
    $('file-input').value = '';
  });
  document.addEventListener('dragover', (e) => {
    if (running) return;
    e.preventDefault();
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  document.addEventListener('drop', async (e) => {
    e.preventDefault();
    document.body.classList.remove('dragging');
    if (running) return;
    const f = e.dataTransfer.files[0];
    if (f) setFile(f.name, await f.arrayBuffer());
  });
}

// ---- the adapter's port ----

function portLabel(p) {
  const info = p.getInfo();
  if (info.usbVendorId === undefined) return 'serial port';
  const hex = (v) => v.toString(16).padStart(4, '0');
  return (info.usbVendorId === FTDI_VENDOR_ID ? 'FTDI adapter' : 'USB adapter') +
    ' (' + hex(info.usbVendorId) + ':' + hex(info.usbProductId) + ')';
}

function setPort(p) {
  port = p;
  $('port-name').textContent = p ? portLabel(p) : 'none chosen';
  show('other-port', !!p);
  $('connect').textContent = p ? 'Connect and update' : 'Connect';
}

// The adapter granted on an earlier visit is used again without asking.
async function rememberedPort() {
  const ports = await navigator.serial.getPorts();
  return ports.find((p) => p.getInfo().usbVendorId === FTDI_VENDOR_ID) || ports[0] || null;
}

async function choosePort() {
  try {
    return await navigator.serial.requestPort({ filters: [{ usbVendorId: FTDI_VENDOR_ID }] });
  } catch (e) {
    if (e && e.name === 'SecurityError') {
      hint('hint', 'This browser does not let the page ask for a serial port here (a policy of ' +
        'the computer\'s administrator, or the page inside a frame).');
    } else {
      hint('hint', 'No adapter chosen. Press Connect and pick the FTDI adapter. None in the list? ' +
        'Check the cable; on Windows, FTDI\'s driver with its COM port must be installed ' +
        '(Windows Update does it when the cable is first plugged in); on Linux, your user ' +
        'must be in the dialout group.');
    }
    return null;
  }
}

async function onConnect(ask) {
  hint('hint', '');
  let p = null;
  if (!ask) {
    // An adapter pulled and plugged in again is a new port: the granted one
    // that is there now.
    const granted = await navigator.serial.getPorts();
    p = granted.includes(port) ? port : await rememberedPort();
  }
  if (!p) p = await choosePort();
  if (!p) return;
  setPort(p);
  const ports = await navigator.serial.getPorts();
  startRun(ports.indexOf(p), p.getInfo());
}

function updateConnect() {
  $('connect').disabled = !(fileOk && workerReady) || running;
  $('other-port').disabled = $('connect').disabled;
}

// ---- a run ----

function startRun(portIndex, portInfo) {
  running = true;
  lineBuffer = '';
  $('transcript').textContent = '';
  $('bar').value = 0;
  show('setup', false);
  show('run', true);
  show('answer', false);
  show('programming', false);
  show('again', false);
  hint('run-hint', '');
  updateConnect();
  worker.postMessage({ type: 'run', portIndex, portInfo });
}

function onOutput(text) {
  const panel = $('transcript');
  panel.textContent += text;
  panel.scrollTop = panel.scrollHeight;
  lineBuffer += text;
  let nl;
  while ((nl = lineBuffer.indexOf('\n')) >= 0) {
    const line = lineBuffer.slice(0, nl);
    lineBuffer = lineBuffer.slice(nl + 1);
    if (line === 'Y ' || line === 'N ') show('answer', false);
    if (line === 'Erase OK.') { show('programming', true); $('stop').disabled = false; }
    const percent = /^(\d+) %$/.exec(line);
    if (percent) $('bar').value = Number(percent[1]);
  }
}

function onDone(outcome, failure) {
  running = false;
  show('answer', false);
  $('stop').disabled = true;
  if (outcome === Outcome.Completed) $('bar').value = 100;
  if (outcome === Outcome.LinkError) {
    if (failure === 'busy') {
      hint('run-hint', 'The adapter\'s port could not be opened: another program, or this page in ' +
        'another tab, is using it. Close it there and press Run again.');
    } else if (failure === 'lost') {
      hint('run-hint', 'The adapter went away during the update (the cable?). Plug it in again ' +
        'and press Run again: the update starts over.');
    } else {
      hint('run-hint', 'The device did not answer as expected. Check the cable and the device\'s ' +
        'power, then press Run again.');
    }
  } else if (outcome === Outcome.ImageCorrupt) {
    hint('run-hint', 'The update file is damaged or is not an update file. Choose another one.');
    fileOk = false;
  }
  show('again', true);
  $('again').focus();
  updateConnect();
}

function runAgain() {
  show('run', false);
  show('setup', true);
  hint('hint', '');
  updateConnect();
}

// ---- keys: the console's key reader codes ----

const NO_CODE = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'CapsLock', 'NumLock',
  'ScrollLock', 'Fn', 'FnLock', 'Hyper', 'Super', 'Symbol', 'SymbolLock', 'Dead', 'Unidentified',
  'Process', 'Compose']);
// Keys without a character give two codes, 0 and the key's scan code, as a
// console's key reader does.
const SCAN = { F1: 59, F2: 60, F3: 61, F4: 62, F5: 63, F6: 64, F7: 65, F8: 66, F9: 67, F10: 68,
  F11: 133, F12: 134, Home: 71, ArrowUp: 72, PageUp: 73, ArrowLeft: 75, ArrowRight: 77, End: 79,
  ArrowDown: 80, PageDown: 81, Insert: 82, Delete: 83 };
const SINGLE = { Enter: 13, Escape: 27, Backspace: 8, Tab: 9 };

function keyCodes(e) {
  if (NO_CODE.has(e.key) || e.isComposing) return null;
  if (e.key in SINGLE) return [SINGLE[e.key]];
  if (e.key.length === 1) {
    const c = e.key.charCodeAt(0);
    if (e.ctrlKey && /^[a-z]$/i.test(e.key)) return [e.key.toUpperCase().charCodeAt(0) - 64];
    // A letter outside Latin-1 must not pass for one inside it.
    return [c < 256 ? c : 63];
  }
  return [0, SCAN[e.key] || 0];
}

function sendKeys(codes) { worker.postMessage({ type: 'key', codes }); }

function onKey(e) {
  if (!running) return;
  const codes = keyCodes(e);
  if (!codes) return;
  // The browser's own shortcuts (reload, close) stay; the leave check guards a run.
  if (!e.ctrlKey && !e.metaKey && !e.altKey) e.preventDefault();
  sendKeys(codes);
}

// ---- start ----

function startWorker() {
  worker = new Worker('core_worker.js');
  worker.onmessage = (event) => {
    const m = event.data;
    if (m.type === 'ready') {
      workerReady = true;
      if (fileBytes) worker.postMessage({ type: 'file', bytes: fileBytes.slice(0) });
      updateConnect();
    } else if (m.type === 'checked') onChecked(m.outcome);
    else if (m.type === 'output') onOutput(m.text);
    else if (m.type === 'waiting-key') { show('answer', true); $('answer-y').focus(); }
    else if (m.type === 'done') onDone(m.outcome, m.failure);
    else if (m.type === 'unsupported') {
      unsupported('This browser cannot run the updater here. Open this page in ' + BROWSERS);
    } else if (m.type === 'fault') {
      hint(running ? 'run-hint' : 'hint', 'The page met a fault: ' + m.text);
      if (running) onDone(null, null);
    }
  };
}

function init() {
  if (!checkBrowser()) return;
  startWorker();
  wireFileInputs();
  $('connect').addEventListener('click', () => onConnect(false));
  $('other-port').addEventListener('click', () => onConnect(true));
  $('answer-y').addEventListener('click', () => sendKeys([89]));
  $('answer-n').addEventListener('click', () => sendKeys([78]));
  $('stop').addEventListener('click', () => { $('stop').disabled = true; sendKeys([STOP_KEY]); });
  $('again').addEventListener('click', runAgain);
  document.addEventListener('keydown', onKey);
  // Leaving during a run would cut the update off half-written.
  window.addEventListener('beforeunload', (e) => {
    if (!running) return;
    e.preventDefault();
    e.returnValue = '';
  });
  navigator.serial.addEventListener('disconnect', (e) => { if (e.target === port) setPort(null); });
  navigator.serial.addEventListener('connect', (e) => { if (!port) setPort(e.target); });
  rememberedPort().then((p) => { if (p && !port) setPort(p); });
  offerPublishedFile();
}

init();
