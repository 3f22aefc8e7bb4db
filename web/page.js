// The page: it finds the update file and the adapter's port, hands both to
// the core in its worker, and draws what the core prints, exactly as the
// console shows it, with buttons for the answers, a progress bar and Stop.
'use strict';

const FTDI_VENDOR_ID = 0x0403;
const UPDATE_FILE = 'PelBoot_VQ.fwu';
// The maker's signature of an update file lies beside it as NAME.sig.
const SIGNATURE_SUFFIX = '.sig';
// How the core judged a signature (a page built with the maker's keys).
const Signature = { Good: 0, Missing: 1, Unreadable: 2, WrongLength: 3, Foreign: 4 };
// The core's outcomes, by number.
const Outcome = { ImageMissing: 0, ImageCorrupt: 1, LinkError: 2, Declined: 3, UserAbort: 4, Completed: 5 };
const STOP_KEY = 27;  // Stop is a key press like any other: Esc's code

const $ = (id) => document.getElementById(id);
let worker = null;
let workerReady = false;
// The chosen update file: its name, bytes, the maker's signature that came
// with it (or null), and what the core found in it. Every file the page takes
// goes through setFile.
const chosen = { name: '', bytes: null, signature: null, ok: false, version: '', blocks: 0 };
let port = null;         // the chosen SerialPort (Web Serial's, or the WebUSB driver's)
let connecting = false;  // between a press of Connect and the run's start
let running = false;
// Where a run stands; it decides what the keys do:
// connecting, answer (the core waits for Y or N), answered, erasing, writing, done.
let phase = 'done';
let lineBuffer = '';
let runStarted = 0;

function show(id, on) { $(id).hidden = !on; }
function hint(id, text) { $(id).textContent = text || ''; show(id, !!text); }

// ---- what the browser offers, and the system it runs on ----

// Where the adapter's port comes from: Web Serial where the browser has it
// (desktop Chrome, Edge, Opera), the page's own FTDI driver over WebUSB
// where it has only that (Chrome for Android), or where the person chose it.
const TRANSPORT_KEY = 'pelupdate.transport';
let usbSource = null;
let usbChoice = null;  // the choice made on this visit, where localStorage keeps none
function transport() {
  const serial = 'serial' in navigator, usb = 'usb' in navigator;
  if (!serial) return usb ? 'usb' : null;
  return usb && (usbChoice || storedTransport()) === 'usb' ? 'usb' : 'serial';
}
function storedTransport() {
  try { return localStorage.getItem(TRANSPORT_KEY); } catch (e) { return null; }
}
function ports() {
  if (transport() !== 'usb') return navigator.serial;
  if (!usbSource) usbSource = FtdiUsb.ftdiSerial(navigator.usb);
  return usbSource;
}

function unsupported(text) {
  $('unsupported-text').textContent = text;
  show('unsupported', true);
  show('setup', false);
}

// The page decides by what the browser has, not by its name.
function missingFeatures() {
  const missing = [];
  if (!('serial' in navigator) && !('usb' in navigator)) {
    missing.push('access to serial ports (Web Serial) or to USB devices (WebUSB)');
  }
  if (!('Worker' in window)) missing.push('web workers');
  if (typeof WebAssembly !== 'object' || typeof WebAssembly.Suspending !== 'function' ||
      typeof WebAssembly.promising !== 'function') {
    missing.push('WebAssembly with promise integration (JSPI)');
  }
  return missing;
}

const OFFERED_BY = 'Current Google Chrome, Microsoft Edge, Opera and Chromium offer all of it, ' +
  'on computers and on Android.';

function checkBrowser() {
  if (!window.isSecureContext) {
    unsupported('This page must be opened over https:// or from this computer (http://127.0.0.1): ' +
      'start it with the launcher that came with it.');
    return false;
  }
  const missing = missingFeatures();
  if (missing.length) {
    unsupported('This browser lacks what the updater needs: ' + missing.join(', ') + '. ' + OFFERED_BY);
    return false;
  }
  return true;
}

function system() {
  const p = ((navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || '')
    .toLowerCase();
  if (p.includes('win')) return 'windows';
  if (p.includes('android')) return 'android';
  if (p.includes('mac')) return 'macos';
  if (p.includes('cros') || p.includes('chrome os')) return 'chromeos';
  if (p.includes('linux')) return 'linux';
  return 'other';
}

// The likely causes of a port that cannot be seen or opened, for the system
// the page runs on.
function portCauses() {
  switch (system()) {
    case 'windows':
      return 'On Windows, FTDI\'s driver must be installed with its COM port (Windows Update does ' +
        'it when the cable is first plugged in), and no other program (a terminal, the console ' +
        'updater) may have the port open.';
    case 'linux':
      return 'On Linux, your user must be in the dialout group (sudo adduser "$USER" dialout, then ' +
        'log out and in again), and no other program may have the port open. A Chromium installed ' +
        'as a snap also needs: sudo snap connect chromium:raw-usb.';
    case 'macos':
      return 'On macOS, no other program (a terminal such as screen) may have the port open; ' +
        'adapters with FTDI\'s own driver installed show up as well.';
    default:
      return 'No other program may have the port open.';
  }
}

// Over WebUSB the page drives the chip itself: the system's own driver must
// not hold the adapter.
function usbCauses() {
  switch (system()) {
    case 'linux':
      return 'On Linux, the system\'s ftdi_sio driver must let go of the adapter: unload it ' +
        '(sudo rmmod ftdi_sio) while you update, or start the browser with ' +
        '--enable-features=AutomaticUsbDetach. Your user also needs access to the USB device ' +
        '(a udev rule for 0403).';
    case 'macos':
      return 'On macOS, the system\'s FTDI driver must let go of the adapter: with FTDI\'s own ' +
        'driver installed, unload it (sudo kextunload -b com.ftdi.driver.FTDIUSBSerialDriver); ' +
        'otherwise use the serial port instead.';
    case 'windows':
      return 'On Windows, the adapter must have the WinUSB driver in place of FTDI\'s; with ' +
        'FTDI\'s driver, use the serial port instead.';
    default:
      return 'No other program or app may be using the adapter.';
  }
}

// The choice on a computer whose browser has both: Web Serial, or the
// page's own driver over USB; remembered for the next visit.
function offerTransport() {
  const both = 'serial' in navigator && 'usb' in navigator;
  show('transport', both);
  if (!both) return;
  $('use-usb').checked = transport() === 'usb';
  showUsbNote();
  $('use-usb').addEventListener('change', () => {
    usbChoice = $('use-usb').checked ? 'usb' : 'serial';
    try { localStorage.setItem(TRANSPORT_KEY, usbChoice); } catch (e) { /* kept for this visit only */ }
    showUsbNote();
    hint('hint', '');
    setPort(null);
    listenPorts();
    rememberedPort().then((p) => { if (p && !port) setPort(p); });
  });
}
function showUsbNote() {
  $('usb-note').textContent = 'The page drives the adapter itself and sets its latency timer, as the ' +
    'console program does. ' + usbCauses();
  show('usb-note', transport() === 'usb');
}

// ---- the update file ----

function setFile(name, buffer, signature) {
  Object.assign(chosen, { name, bytes: buffer, signature: signature || null, ok: false, version: '',
    blocks: 0 });
  hint('hint', '');
  $('file-name').textContent = name;
  updateConnect();
  postFile();
}

// The core checks the file, and its signature where the page asks for one.
function postFile() {
  if (!workerReady || !chosen.bytes) return;
  worker.postMessage({ type: 'file', bytes: chosen.bytes.slice(0),
    signature: chosen.signature ? chosen.signature.slice(0) : null });
}

// Files chosen or dropped together: the update file, and the maker's
// signature of it (NAME.sig) when it comes along. A signature alone goes with
// the update file already chosen.
async function takeFiles(list) {
  const files = Array.from(list || []);
  const signatures = files.filter((f) => f.name.toLowerCase().endsWith(SIGNATURE_SUFFIX));
  const updates = files.filter((f) => !signatures.includes(f));
  if (updates.length > 1) {
    hint('hint', 'Choose one update file (with its .sig file, if it has one), not several.');
    return;
  }
  if (!updates.length) {
    if (!signatures.length) return;
    if (!chosen.bytes) {
      hint('hint', signatures[0].name + ' is a signature: choose the update file with it.');
      return;
    }
    setFile(chosen.name, chosen.bytes, await signatures[0].arrayBuffer());
    return;
  }
  const f = updates[0];
  const own = signatures.find((s) => s.name === f.name + SIGNATURE_SUFFIX) ||
    (signatures.length === 1 ? signatures[0] : null);
  setFile(f.name, await f.arrayBuffer(), own ? await own.arrayBuffer() : null);
}

// Why a file whose CRC holds is not written: the page was built with the
// maker's keys, and the file's signature does not hold.
function signatureRefusal(check) {
  const why = {
    [Signature.Missing]: 'it came without its signature (' + UPDATE_FILE + SIGNATURE_SUFFIX + '). ' +
      'Choose or drop the update file together with its .sig file.',
    [Signature.Unreadable]: 'its signature file could not be read. Choose the update file and its ' +
      '.sig file again.',
    [Signature.WrongLength]: 'the .sig file that came with it is no signature (a signature is 64 ' +
      'bytes). Choose the .sig file that was published with this update file.',
    [Signature.Foreign]: 'it is not signed by the device\'s maker, or it was changed after it was ' +
      'signed. Get the update file and its .sig file from the maker again.',
  }[check];
  return 'Signature refused: this update file is not written, and the device is not touched: ' + why;
}

// What the page checks, where a person sees it before choosing a file: the
// fingerprints of the maker's keys (as MAKER-KEYS.txt lists them), or that it
// takes unsigned files.
let makerKeys = [];
function showTrust(keys) {
  makerKeys = keys || [];
  const trust = $('trust');
  if (!makerKeys.length) {
    trust.textContent = 'This page accepts unsigned update files: it checks each file\'s CRC, ' +
      'not the maker\'s signature.';
  } else {
    trust.textContent = 'This page writes only update files signed by the device\'s maker. ' +
      (makerKeys.length === 1 ? 'The maker\'s key (SHA-256 fingerprint, as MAKER-KEYS.txt lists it): '
        : 'The maker\'s keys (SHA-256 fingerprints, as MAKER-KEYS.txt lists them): ') +
      makerKeys.join(', ') + '.';
  }
  show('trust', true);
}

function fileLabel() {
  return chosen.name + (chosen.version ? ' (version ' + chosen.version + ')' : '');
}

function onChecked(m) {
  if (m.outcome === Outcome.ImageCorrupt && m.signature > Signature.Good) {
    chosen.ok = false;
    $('file-name').textContent = chosen.name + ', signature refused';
    hint('hint', signatureRefusal(m.signature));
    updateConnect();
    return;
  }
  if (m.outcome === -1) {
    Object.assign(chosen, { ok: true, version: m.version, blocks: m.blocks });
    // Without the maker's keys only the CRC is checked: a .sig that came
    // along is said to be unchecked, never taken as checked.
    $('file-name').textContent = fileLabel() + (m.signed ? ', checked, signed by the maker'
      : chosen.signature ? ', CRC checked; .sig not checked'
        : ', CRC checked');
    updateConnect();
    return;
  }
  // The console's own run over a bad file: its message, and no device touched.
  startRun(null);
}

async function offerPublishedFile() {
  try {
    const response = await fetch(UPDATE_FILE, { cache: 'no-store' });
    if (!response.ok || chosen.bytes) return;
    const bytes = await response.arrayBuffer();
    // Its signature, where the maker published one beside it.
    const sig = await fetch(UPDATE_FILE + SIGNATURE_SUFFIX, { cache: 'no-store' }).catch(() => null);
    const signature = sig && sig.ok ? await sig.arrayBuffer() : null;
    if (chosen.bytes) return;
    setFile(UPDATE_FILE + ', published with this page', bytes, signature);
  } catch (e) {
    // None beside the page: the technician chooses one.
  }
}

function wireFileInputs() {
  $('choose-file').addEventListener('click', () => $('file-input').click());
  $('file-input').addEventListener('change', async () => {
    await takeFiles($('file-input').files);
    $('file-input').value = '';
  });
  // A file dropped anywhere is taken, never opened by the browser in place of
  // the page; during a run it is refused.
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    if (running || connecting) { e.dataTransfer.dropEffect = 'none'; return; }
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  document.addEventListener('drop', async (e) => {
    e.preventDefault();
    document.body.classList.remove('dragging');
    if (running || connecting) return;
    await takeFiles(e.dataTransfer.files);
  });
}

// ---- the adapter's port ----

function portLabel(p) {
  const info = p.getInfo();
  if (info.usbVendorId === undefined) return 'serial port';
  const hex = (v) => v.toString(16).padStart(4, '0');
  // A port of a chip with several (FT2232H, FT4232H) over WebUSB: by letter.
  const which = p.portCount > 1 ? ', port ' + String.fromCharCode(65 + info.portIndex) : '';
  return (info.usbVendorId === FTDI_VENDOR_ID ? 'FTDI adapter' : 'USB adapter') +
    ' (' + hex(info.usbVendorId) + ':' + hex(info.usbProductId) + which + ')' +
    (transport() === 'usb' ? ' over USB' : '');
}

function setPort(p) {
  port = p;
  $('port-name').textContent = p ? portLabel(p) : 'none chosen';
  show('other-port', !!p);
  $('connect').textContent = p ? 'Connect and update' : 'Connect';
  offerChipPorts(p);
}

// Over WebUSB, a chip with several ports (FT2232H, FT4232H): which one the
// device is on, remembered for the next visit.
const CHIP_PORT_KEY = 'pelupdate.chip-port';
function offerChipPorts(p) {
  const many = !!p && p.portCount > 1 && typeof ports().siblings === 'function';
  show('chip-port-choice', many);
  if (!many) return;
  const select = $('chip-port');
  select.textContent = '';
  ports().siblings(p).forEach((sibling, i) => {
    const option = document.createElement('option');
    option.value = String(i);
    option.textContent = String.fromCharCode(65 + i);
    select.append(option);
  });
  select.value = String(p.getInfo().portIndex);
}
function onChipPort() {
  if (!port) return;
  const index = Number($('chip-port').value);
  try { localStorage.setItem(CHIP_PORT_KEY, String(index)); } catch (e) { /* this visit only */ }
  setPort(ports().siblings(port)[index]);
}
// The chip's port chosen last time, where the chip has it; else its first.
function rememberedChipPort(p) {
  if (!p || !(p.portCount > 1) || typeof ports().siblings !== 'function') return p;
  let index = 0;
  try { index = Number(localStorage.getItem(CHIP_PORT_KEY)) || 0; } catch (e) { /* none kept */ }
  return ports().siblings(p)[index] || p;
}

// The adapter granted on an earlier visit is used again without asking.
async function rememberedPort() {
  const granted = await ports().getPorts();
  return rememberedChipPort(granted.find((p) => p.getInfo().usbVendorId === FTDI_VENDOR_ID) || granted[0] || null);
}

async function choosePort() {
  try {
    return rememberedChipPort(await ports().requestPort({ filters: [{ usbVendorId: FTDI_VENDOR_ID }] }));
  } catch (e) {
    const usb = transport() === 'usb';
    if (e && e.name === 'SecurityError') {
      hint('hint', 'This browser does not let the page ask for ' + (usb ? 'a USB device' : 'a serial port') +
        ' here (a policy of the computer\'s administrator, or the page inside a frame).');
    } else {
      hint('hint', 'No adapter chosen. Press Connect and pick the FTDI adapter. None in the list? ' +
        'Check the cable' + (usb && system() === 'android'
          ? ' (on a phone or tablet, a USB OTG cable or adapter), and allow the browser to use the device.'
          : '. ' + (usb ? usbCauses() : portCauses())));
    }
    return null;
  }
}

async function onConnect(ask) {
  // One press, one run: a second click while the first is under way is not
  // another run on the same link.
  if (connecting || running) return;
  connecting = true;
  updateConnect();
  try {
    hint('hint', '');
    let p = null;
    if (!ask) {
      // An adapter pulled and plugged in again is a new port: the granted one
      // that is there now.
      const granted = await ports().getPorts();
      p = granted.includes(port) ? port : await rememberedPort();
    }
    if (!p) p = await choosePort();
    if (!p) return;
    setPort(p);
    startRun(p);
  } finally {
    connecting = false;
    updateConnect();
  }
}

// An adapter plugged in or pulled, from the source in use.
let listened = null;
function onPortGone(e) { if (e.target === port) setPort(null); }
function onPortCame(e) { if (!port) setPort(e.target); }
function listenPorts() {
  if (listened) {
    listened.removeEventListener('disconnect', onPortGone);
    listened.removeEventListener('connect', onPortCame);
  }
  listened = ports();
  listened.addEventListener('disconnect', onPortGone);
  listened.addEventListener('connect', onPortCame);
}

function updateConnect() {
  $('connect').disabled = !(chosen.ok && workerReady) || running || connecting;
  $('other-port').disabled = $('connect').disabled;
}

// ---- a run ----

const ICONS = { busy: '\u25B6', ask: '?', ok: '\u2714', bad: '\u2716', same: '\u2212' };

// The activity indicator turns in steps a few times a second, not as a
// running animation: a page that draws at the screen's rate for minutes
// costs a slow machine's browser more than a person gains from it.
let activityTimer = 0;
function setActivity(on) {
  show('activity', on);
  clearInterval(activityTimer);
  activityTimer = 0;
  if (!on || matchMedia('(prefers-reduced-motion: reduce)').matches) return;
  let step = 0;
  activityTimer = setInterval(() => {
    step = (step + 1) % 8;
    $('activity').style.transform = 'rotate(' + step * 45 + 'deg)';
  }, 250);
}

function setState(kind, text, activity) {
  const line = $('state');
  line.dataset.kind = kind;
  $('state-icon').textContent = ICONS[kind];
  $('state-text').textContent = text;
  setActivity(!!activity);
}

function setPhase(next) {
  phase = next;
  if (next === 'connecting') setState('busy', 'Connecting to the device…', true);
  else if (next === 'answer') setState('ask', 'Waiting for your answer: update the device? (Y or N)');
  else if (next === 'erasing') setState('busy', 'Erasing the old firmware…', true);
}

function askAnswer() {
  show('answer', true);
  setPhase('answer');
  if (!$('answer').contains(document.activeElement)) $('answer-y').focus();
}

function showBlock(offset) {
  if (phase !== 'writing' || !chosen.blocks) return;
  const n = Math.min(Math.floor(offset / 512) + 1, chosen.blocks);
  setState('busy', 'Writing block ' + n + ' of ' + chosen.blocks);
}

// p: the chosen SerialPort; null for a file the core refuses before any port.
function startRun(p) {
  running = true;
  lineBuffer = '';
  runStarted = performance.now();
  $('transcript').textContent = '';
  $('bar').value = 0;
  $('run-file').textContent = fileLabel();
  $('run-port').textContent = p ? portLabel(p) : 'none needed';
  show('setup', false);
  show('run', true);
  show('answer', false);
  show('programming', false);
  show('stop-note', true);
  show('again', false);
  show('speed', false);
  hint('run-hint', '');
  $('copied').textContent = '';
  setPhase('connecting');
  updateConnect();
  $('state').focus();
  // The port itself goes to the worker: it opens exactly the one chosen.
  // A browser that cannot hand a port over gets its USB ids instead.
  // Over WebUSB the worker finds the device itself: a USB device is never
  // handed over.
  const info = p ? p.getInfo() : null;
  const how = transport();
  try {
    worker.postMessage({ type: 'run', transport: how, port: how === 'usb' ? null : p, portInfo: info });
  } catch (e) {
    if (!e || e.name !== 'DataCloneError') throw e;
    worker.postMessage({ type: 'run', transport: how, port: null, portInfo: info });
  }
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
    // The question asks for a key from the moment it shows, as on a console:
    // a key pressed at once is the answer, not lost before the core waits.
    if (line.endsWith('(Y or N)? ') && phase === 'connecting') askAnswer();
    if (line === 'Y ' || line === 'y ') { show('answer', false); setPhase('erasing'); }
    if (line === 'N ' || line === 'n ') show('answer', false);
    if (line === 'Erase OK.') {
      show('programming', true);
      $('stop').disabled = false;
      phase = 'writing';
      showBlock(0);
      $('stop').focus();
    }
    const percent = /^(\d+) %$/.exec(line);
    if (percent) $('bar').value = Number(percent[1]);
  }
}

function failureHint(failure) {
  switch (failure) {
    case 'open-refused':
      return transport() === 'usb'
        ? 'The browser could not take over the adapter. ' + usbCauses() + ' Then press Run again.'
        : 'The system would not open the adapter\'s port. ' + portCauses() + ' Then press Run again.';
    case 'open-chip':
      return 'The page cannot drive this adapter\'s chip over USB (it knows FTDI\'s FT232R, FT-X, ' +
        'FT232H, FT2232H and FT4232H).' + ('serial' in navigator ? ' Use the serial port instead.' : '');
    case 'open-here':
      return 'The adapter\'s port is already open in this browser: this page in another tab or ' +
        'window is using it. Close that tab and press Run again.';
    case 'open': case 'no-port':
      return 'The adapter is not there any more (unplugged?). Plug it in and press Run again.';
    case 'ambiguous':
      return 'Two adapters of the same kind are plugged in, and this browser cannot tell the page ' +
        'which one you chose. Unplug the other one and press Run again.';
    case 'lost':
      return 'The adapter went away during the update (the cable?). Plug it in again and press Run ' +
        'again: the update starts over.';
    case 'stalled':
      return 'The adapter stopped taking data (a loose cable, or its driver stuck). Unplug it, plug ' +
        'it in again and press Run again: the update starts over.';
    default:
      return 'The device did not answer as expected. Check the cable and the device\'s power, then ' +
        'press Run again.';
  }
}

function onDone(outcome, failure) {
  running = false;
  const erased = phase === 'erasing' || phase === 'writing';
  phase = 'done';
  show('answer', false);
  show('stop-note', false);
  $('stop').disabled = true;
  if (outcome === Outcome.Completed) {
    $('bar').value = 100;
    setState('ok', 'Done: the device runs the new firmware.');
    const seconds = (performance.now() - runStarted) / 1000;
    // Over WebUSB the page sets the latency timer itself, as the console does.
    $('speed').textContent = 'Took ' + seconds.toFixed(1) + ' s.' + (transport() === 'usb' ? ''
      : ' Slower than the console program? ' +
      'The adapter\'s driver holds back replies by its latency timer (16 ms when new); set it to ' +
      '1 ms once: on Windows in the port\'s Properties, Port Settings, Advanced, Latency Timer; ' +
      'on Linux in /sys/bus/usb-serial/devices/ttyUSB0/latency_timer.');
    show('speed', true);
  } else if (outcome === Outcome.UserAbort) {
    setState('bad', 'Stopped: the device has no firmware now. Run the update again.');
  } else if (outcome === Outcome.Declined) {
    setState('same', 'Nothing changed: the device keeps its firmware.');
  } else if (outcome === Outcome.ImageCorrupt || outcome === Outcome.ImageMissing) {
    setState('bad', 'The update file cannot be used. Nothing changed on the device.');
    hint('run-hint', 'The update file is damaged or is not an update file. Choose another one.');
    chosen.ok = false;
  } else {
    setState('bad', erased ? 'Failed: the device may have no firmware now. Run the update again.'
      : 'Failed: nothing changed on the device.');
    if (outcome === Outcome.LinkError) hint('run-hint', failureHint(failure));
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
  $('connect').disabled ? $('choose-file').focus() : $('connect').focus();
}

function transcriptText() {
  return 'File: ' + $('run-file').textContent + '\nAdapter: ' + $('run-port').textContent + '\n\n' +
    $('transcript').textContent + '\n\n' + $('state-text').textContent + '\n';
}

async function copyTranscript() {
  try {
    await navigator.clipboard.writeText(transcriptText());
    $('copied').textContent = 'Copied.';
  } catch (e) {
    $('copied').textContent = 'This browser did not allow copying here: use Save.';
  }
}

function saveTranscript() {
  const url = URL.createObjectURL(new Blob([transcriptText()], { type: 'text/plain' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = 'pelupdate-' + new Date().toISOString().slice(0, 19).replace(/:/g, '-') + '.txt';
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  $('copied').textContent = 'Saved.';
}

// ---- keys ----
// A console user stops with any key; a browser user also reaches for the
// browser's own keys (copy, find, reload, zoom) and holds keys down. So the
// page passes on only what the core is asking for at the time: while it
// waits for the answer, a plain character key; while blocks are written, a
// plain character key pressed anew, or Esc. Keys with Ctrl, Alt or Cmd,
// function keys, Tab, Enter and Space stay the browser's (Enter and Space
// press the button that has the focus).

function plainCharacter(e) {
  return e.key.length === 1 && e.key !== ' ' && !e.ctrlKey && !e.metaKey && !e.altKey && !e.isComposing;
}

function keyCode(e) {
  const c = e.key.charCodeAt(0);
  // A letter outside Latin-1 must not pass for one inside it.
  return c < 256 ? c : 63;
}

function sendKeys(codes) { worker.postMessage({ type: 'key', codes }); }

function onKey(e) {
  if (!running || e.repeat) return;
  if (phase === 'answer' && plainCharacter(e)) {
    e.preventDefault();
    // The first key answers; keys after it, before the core asks again, are
    // not kept for the programming to find.
    phase = 'answered';
    sendKeys([keyCode(e)]);
  } else if (phase === 'writing' && (plainCharacter(e) || e.key === 'Escape')) {
    e.preventDefault();
    phase = 'stopping';
    sendKeys([e.key === 'Escape' ? STOP_KEY : keyCode(e)]);
  }
}

function answer(code) {
  if (phase !== 'answer') return;
  phase = 'answered';
  sendKeys([code]);
}

// ---- start ----

function workerFailed(text) {
  workerReady = false;
  if (running) {
    hint('run-hint', text);
    onDone(null, null);
  } else {
    hint('hint', text);
    updateConnect();
  }
}

function startWorker() {
  worker = new Worker('core_worker.js');
  worker.onmessage = (event) => {
    const m = event.data;
    if (m.type === 'ready') {
      workerReady = true;
      showTrust(m.keys);
      postFile();
      updateConnect();
    } else if (m.type === 'checked') onChecked(m);
    else if (m.type === 'output') onOutput(m.text);
    else if (m.type === 'waiting-key') {
      if (phase === 'connecting' || phase === 'answered') askAnswer();
    } else if (m.type === 'block') showBlock(m.offset);
    else if (m.type === 'done') onDone(m.outcome, m.failure);
    else if (m.type === 'unsupported') {
      unsupported('This browser cannot run the updater here: its workers lack ' +
        (m.what === 'jspi' ? 'WebAssembly with promise integration (JSPI)' : 'access to serial ports') +
        '. ' + OFFERED_BY);
    } else if (m.type === 'fault') {
      console.error('pelupdate worker:', m.text);
      workerFailed('The page met a fault it cannot go on from. Reload the page and run again; ' +
        'the details are in the browser\'s console (F12).');
    }
  };
  // The worker's script or module that did not load: said, not a Connect
  // button that stays grey.
  worker.onerror = (e) => {
    e.preventDefault();
    workerFailed('The updater\'s part of this page did not load (core_worker.js or pelupdate.wasm). ' +
      'Reload the page; if this stays, the page\'s files are incomplete.');
  };
}

// The page, its module and its worker kept on this device for use with no
// network (sw.js); a browser without service workers loads them each time.
function keepOffline() {
  if (!('serviceWorker' in navigator)) return;
  navigator.serviceWorker.register('sw.js').catch((e) => console.warn('pelupdate: not kept offline:', e));
}

function init() {
  keepOffline();
  if (!checkBrowser()) return;
  startWorker();
  wireFileInputs();
  $('connect').addEventListener('click', () => onConnect(false));
  $('other-port').addEventListener('click', () => onConnect(true));
  $('chip-port').addEventListener('change', onChipPort);
  $('answer-y').addEventListener('click', () => answer(89));
  $('answer-n').addEventListener('click', () => answer(78));
  $('stop').addEventListener('click', () => {
    $('stop').disabled = true;
    phase = 'stopping';
    sendKeys([STOP_KEY]);
  });
  $('again').addEventListener('click', runAgain);
  $('copy').addEventListener('click', copyTranscript);
  $('save').addEventListener('click', saveTranscript);
  document.addEventListener('keydown', onKey);
  // Leaving during a run would cut the update off half-written.
  window.addEventListener('beforeunload', (e) => {
    if (!running) return;
    e.preventDefault();
    e.returnValue = '';
  });
  offerTransport();
  listenPorts();
  rememberedPort().then((p) => { if (p && !port) setPort(p); });
  offerPublishedFile();
}

init();
