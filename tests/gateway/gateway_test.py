#!/usr/bin/env python3
"""The gateway's over-the-air updates with the real engines: Debian's
`mender install ARTIFACT` (standalone) and `swupdate -i FILE.swu` run the
shipped gateway files (the Update Module and SWUpdate shellscript pelboot-fwu,
the artifact and image makers), which run pelstation against the simulated
D2XX library with two adapters, each with its own device.

Each engine run is a boot of one simulated gateway: private mount and PID
namespaces in which /etc, /var and /usr are overlays whose upper layers are
the case's own folders (what the engines and pelstation write lands there,
never in this machine's own /etc, /var/lib or /data), /run is empty, TMPDIR is
the case's own, and the rest of the root is read-only. The gateway is set up
as README's gateway section says: the module in /usr/share/mender/modules/v3,
/etc/pelboot/gateway.conf, the D2XX library in /usr/lib. The simulated device
starts each process from its scenario, so between runs the test writes what
the device holds after the previous one.

Cases, for each engine: a complete update; the device stops answering (the
engine reports the failure, the device is left for a rerun, the rerun
completes); the same update twice (the second run leaves both devices alone
and succeeds); the power cut during programming, and the next boot's run;
signed packages (another signer's .swu refused; with Mender's verification
key an unsigned artifact refused, a signed one installed); a wrong or
missing gateway.conf, and a right one with CR LF line ends; the makers
refusing a file pelfwu would not pass. For Mender also its module timeout
striking mid-update and the inventory script's lines; for SWUpdate a stop of
its script mid-update, and pelstation's messages among its errors. Given a
pelstation built with the maker's keys and one of the keys, also the maker's
signature of the update file: a package carrying the file and its .sig is
installed, one without the .sig fails with the device untouched.

Usage (as root): gateway_test.py --pelstation PATH --sim-library libftd2xx.so
                 --pelfwu PATH [--gateway DIR] [--engine mender|swupdate]...
                 [--case NAME]... [--work DIR]
                 [--maker-key PRIVATE.pem --keyed-pelstation PATH]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ARGS = None

BLOCKS = 16                # the payload's 512-byte blocks
FILE_VERSION = "2.30"
OLD_VERSION = "1.9"
STOP_BLOCK = 5             # where the device stops answering
DEVICE_TYPE = "pelgw"
HARDWARE = "pelgw:1.0"     # swupdate -H BOARD:REV
RUN_TIMEOUT = 120          # s, one engine run
MODULE_TIMEOUT = 4         # s, Mender's, in the timeout case
SLOW_BLOCK_MS = 600        # the device's time per block there: 16 blocks take longer
SERIALS = ("PELGW0A1", "PELGW0B2")

# Run inside `unshare -m --propagation private`: the case's folder stays
# writable, /etc, /var and /usr are overlays on the case's layers, /run is
# empty, the rest of the root (/tmp too: TMPDIR is in the case's folder)
# becomes read-only; then the engine's command line.
SANDBOX = r"""
set -eu
case_dir=$1
shift
mount --bind "$case_dir" "$case_dir"
for d in etc var usr; do
  mkdir -p "$case_dir/root/$d" "$case_dir/root/.work-$d"
  mount -t overlay overlay \
    -o "lowerdir=/$d,upperdir=$case_dir/root/$d,workdir=$case_dir/root/.work-$d" "/$d"
done
mount -t tmpfs tmpfs /run
mount -o remount,bind,ro /
exec "$@"
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run_tool(*cmd, **kw):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if result.returncode != 0:
        raise Failure(f"{' '.join(cmd)} failed ({result.returncode}):\n{result.stdout}")
    return result.stdout


class Fixture:
    """The update file, its payload, the engines' packages of it, and a
    throwaway certificate for the .swu's signature."""

    def __init__(self, work):
        self.dir = os.path.join(work, "fixture")
        os.makedirs(self.dir)
        self.payload = bytes((i * 7 + i // 512) & 0xFF for i in range(BLOCKS * 512))
        payload_path = os.path.join(self.dir, "firmware.bin")
        with open(payload_path, "wb") as f:
            f.write(self.payload)
        self.fwu = os.path.join(self.dir, "firmware.fwu")
        run_tool(ARGS.pelfwu, "pack", payload_path, FILE_VERSION, "-o", self.fwu)
        with open(self.fwu, "rb") as f:
            self.fwu_bytes = f.read()
        gateway = ARGS.gateway
        self.artifact = os.path.join(self.dir, "firmware.mender")
        run_tool(os.path.join(gateway, "make-mender-artifact"), self.fwu, "-t", DEVICE_TYPE,
                 "-o", self.artifact)
        self.key = os.path.join(self.dir, "swu-key.pem")
        self.cert = os.path.join(self.dir, "swu-cert.pem")
        run_tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                 "-out", self.cert, "-days", "2", "-subj", "/CN=pelboot gateway test",
                 "-addext", "keyUsage=digitalSignature",
                 "-addext", "extendedKeyUsage=emailProtection")
        self.swu = os.path.join(self.dir, "firmware.swu")
        run_tool(os.path.join(gateway, "make-swu"), self.fwu, "--key", self.key, "--cert", self.cert,
                 "--hardware", HARDWARE.split(":")[1], "-o", self.swu)
        # Signed: an artifact with the maker's key, and a .swu with a key the
        # gateways do not trust.
        self.artifact_key = os.path.join(self.dir, "artifact-key.pem")
        self.artifact_verify_key = os.path.join(self.dir, "artifact-verify-key.pem")
        run_tool("openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout",
                 "-out", self.artifact_key)
        run_tool("openssl", "ec", "-in", self.artifact_key, "-pubout", "-out", self.artifact_verify_key)
        self.signed_artifact = os.path.join(self.dir, "firmware-signed.mender")
        run_tool(os.path.join(gateway, "make-mender-artifact"), self.fwu, "-t", DEVICE_TYPE,
                 "-k", self.artifact_key, "-o", self.signed_artifact)
        other_key = os.path.join(self.dir, "other-key.pem")
        other_cert = os.path.join(self.dir, "other-cert.pem")
        run_tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", other_key,
                 "-out", other_cert, "-days", "2", "-subj", "/CN=someone else",
                 "-addext", "keyUsage=digitalSignature",
                 "-addext", "extendedKeyUsage=emailProtection")
        self.foreign_swu = os.path.join(self.dir, "firmware-foreign.swu")
        run_tool(os.path.join(gateway, "make-swu"), self.fwu, "--key", other_key, "--cert", other_cert,
                 "--hardware", HARDWARE.split(":")[1], "-o", self.foreign_swu)
        # The file signed by the maker, the packages carrying it with its .sig.
        if ARGS.maker_key:
            signed_dir = os.path.join(self.dir, "maker-signed")
            os.makedirs(signed_dir)
            signed_fwu = os.path.join(signed_dir, "firmware.fwu")
            shutil.copyfile(self.fwu, signed_fwu)
            run_tool(ARGS.pelfwu, "sign", signed_fwu, "--key", ARGS.maker_key)
            self.maker_signed = {
                "mender": os.path.join(signed_dir, "firmware.mender"),
                "swupdate": os.path.join(signed_dir, "firmware.swu"),
            }
            run_tool(os.path.join(gateway, "make-mender-artifact"), signed_fwu, "-t", DEVICE_TYPE,
                     "-o", self.maker_signed["mender"])
            run_tool(os.path.join(gateway, "make-swu"), signed_fwu, "--key", self.key, "--cert",
                     self.cert, "--hardware", HARDWARE.split(":")[1], "-o", self.maker_signed["swupdate"])


class Gateway:
    """One simulated gateway: its layers, its adapters, its engines' state."""

    def __init__(self, work, name, fixture, conf):
        self.dir = os.path.join(work, name)
        self.fixture = fixture
        os.makedirs(self.dir)
        self.root = os.path.join(self.dir, "root")
        self.install(os.path.join(ARGS.gateway, "pelboot-fwu"),
                     "usr/share/mender/modules/v3/pelboot-fwu", 0o755)
        self.install(os.path.join(ARGS.gateway, "mender-inventory-pelboot"),
                     "usr/share/mender/inventory/mender-inventory-pelboot", 0o755)
        self.write("etc/pelboot/gateway.conf", conf + f"pelstation {ARGS.pelstation}\n")
        self.install(ARGS.sim_library, "usr/lib/libftd2xx.so", 0o644)
        # Mender's own files on a gateway: its configuration and the name of
        # the artifact the gateway came with; its state (device_type) in -d.
        self.write("etc/mender/mender.conf", "{}\n")
        self.write("etc/mender/artifact_info", "artifact_name=factory\n")
        self.mender_data = os.path.join(self.dir, "mender")
        os.makedirs(self.mender_data)
        with open(os.path.join(self.mender_data, "device_type"), "w") as f:
            f.write(f"device_type={DEVICE_TYPE}\n")
        self.adapters = os.path.join(self.dir, "adapters.txt")
        with open(self.adapters, "w") as f:
            for serial in SERIALS:
                f.write(f"{serial} {serial}.scenario\n")
        self.runs = 0

    def install(self, source, target, mode):
        path = os.path.join(self.root, target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(source, path)
        os.chmod(path, mode)

    def write(self, target, text):
        path = os.path.join(self.root, target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def device(self, serial, *settings):
        """Sets what the device behind `serial` holds and does in the next run."""
        base = os.path.join(self.dir, serial + ".scenario")
        for stale in (".flash", ".flash.state", ".log"):
            if os.path.exists(base + stale):
                os.remove(base + stale)
        with open(base, "w") as f:
            f.write("\n".join(("program_ms 2",) + settings) + "\n")

    def flash(self, serial):
        """The device's flash and state after the last run, or None when the
        run never opened its adapter."""
        base = os.path.join(self.dir, serial + ".scenario")
        if not os.path.exists(base + ".flash"):
            return None
        with open(base + ".flash", "rb") as f:
            flash = f.read()
        state = {}
        with open(base + ".flash.state") as f:
            for line in f:
                key, value = line.split()
                state[key] = int(value)
        return flash, state

    def report(self):
        """pelstation's report at the place gateway.conf leaves as default."""
        path = os.path.join(self.root, "var/lib/pelboot/report.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            text = f.read()
        check(text == "" or text.endswith("\n"), f"the report's last line is cut off:\n{text}")
        return [json.loads(line) for line in text.splitlines()]

    def blocks_sent(self, serial):
        """Blocks sent to the device so far in this run, from its transcript."""
        try:
            with open(os.path.join(self.dir, serial + ".scenario.log")) as f:
                return sum(1 for line in f if "FT_Write n=512 " in line)
        except FileNotFoundError:
            return 0

    def inventory(self):
        """What the inventory script tells Mender, run as Mender runs it."""
        result = subprocess.run(["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                                 SANDBOX, "sandbox", self.dir,
                                 "/usr/share/mender/inventory/mender-inventory-pelboot"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=30)
        check(result.returncode == 0 and result.stderr == "",
              f"the inventory script failed ({result.returncode}):\n{result.stderr}")
        return result.stdout.splitlines()

    def run(self, engine, cut_when=None, package=None):
        """Runs the engine once; its exit status and its output. With
        `cut_when`, the power fails as soon as it holds: every process of the
        gateway is killed at once, and the status is "cut". `package`: another
        artifact or .swu than the fixture's."""
        self.runs += 1
        if engine == "mender":
            cmd = ["mender", "--no-syslog", "-d", self.mender_data, "install",
                   package or self.fixture.artifact]
        else:
            cmd = ["swupdate", "-i", package or self.fixture.swu, "-k", self.fixture.cert, "-H", HARDWARE]
        env = dict(os.environ, PELSIM_ADAPTERS=self.adapters)
        # swupdate's sockets are made there: one folder per gateway.
        env["TMPDIR"] = os.path.join(self.dir, "tmp")
        os.makedirs(env["TMPDIR"], exist_ok=True)
        env.pop("PELSIM_SCENARIO", None)
        log_path = os.path.join(self.dir, f"run{self.runs}-{engine}.log")
        with open(log_path, "w") as log:
            # A PID namespace too: Mender runs its module in a process group of
            # its own, which a killed mender leaves running; the namespace's
            # processes all end with its first one, which ends with unshare.
            proc = subprocess.Popen(["unshare", "-m", "-p", "--fork", "--kill-child", "--mount-proc",
                                     "--propagation", "private", "--",
                                     "sh", "-c", SANDBOX, "sandbox", self.dir] + cmd,
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                    env=env, start_new_session=True)
            try:
                deadline = time.monotonic() + RUN_TIMEOUT
                status = None
                while time.monotonic() < deadline:
                    if cut_when is not None and cut_when():
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.wait()
                        status = "cut"
                        break
                    try:
                        status = proc.wait(timeout=0.05)
                        break
                    except subprocess.TimeoutExpired:
                        pass
            finally:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        with open(log_path) as f:
            output = f.read()
        check(status is not None, f"{engine} still ran after {RUN_TIMEOUT} s:\n{output}")
        return status, output


def lines_for(report, serial):
    return [line for line in report if line.get("serial") == serial]


def expect_engine(engine, status, output, success):
    if success:
        check(status == 0, f"{engine} reported a failure ({status}) where the update succeeded:\n"
              f"{output}")
    else:
        check(status != 0, f"{engine} reported success where the device failed:\n{output}")
    if engine == "mender":
        # Mender takes the module's answers to its two questions and logs any
        # other standard output it meets: there must be none.
        stray = [line for line in output.splitlines()
                 if "Output (stdout) from command" in line and "pelboot-fwu" in line]
        check(not stray, "the module wrote on standard output:\n" + "\n".join(stray))


def expect_programmed(gw, serial):
    result = gw.flash(serial)
    check(result is not None, f"{serial}: the device was never opened")
    flash, state = result
    payload = gw.fixture.payload
    check(state["erased"] == 1 and state["blocks"] == BLOCKS,
          f"{serial}: {state['blocks']} of {BLOCKS} blocks programmed (erased {state['erased']})")
    check(flash[:len(payload)] == payload, f"{serial}: the flash differs from the payload")


def expect_outcomes(gw, serial, outcomes):
    lines = lines_for(gw.report(), serial)
    got = [line.get("outcome") for line in lines]
    check(got == outcomes, f"{serial}: report outcomes {got}, expected {outcomes}:\n"
          + "\n".join(json.dumps(line) for line in gw.report()))
    for line in lines:
        check(line.get("file_version") == FILE_VERSION,
              f"{serial}: the report names file version {line.get('file_version')}")


def holds(version):
    return ("installed " + version,)


def case_complete(engine, gw):
    """A complete update of the configured adapter's device; the other
    adapter's device is not this gateway's to update and is left alone."""
    gw.device(SERIALS[0], *holds(OLD_VERSION))
    gw.device(SERIALS[1], *holds(OLD_VERSION))
    status, output = gw.run(engine)
    expect_engine(engine, status, output, success=True)
    expect_programmed(gw, SERIALS[0])
    expect_outcomes(gw, SERIALS[0], ["Completed"])
    check(gw.flash(SERIALS[1]) is None, f"{SERIALS[1]}, not in gateway.conf, was opened")
    check(lines_for(gw.report(), SERIALS[1]) == [], f"{SERIALS[1]}, not in gateway.conf, is in the report")
    inventory = gw.inventory()
    check(inventory == [f"pelboot_firmware={SERIALS[0]}:{FILE_VERSION}"],
          f"the inventory says {inventory}")
    if engine == "swupdate":
        with open(os.path.join(gw.root, "var/lib/pelboot/PelBoot_VQ.fwu"), "rb") as f:
            check(f.read() == gw.fixture.fwu_bytes, "the delivered update file differs from the .fwu")


def case_stops_answering(engine, gw):
    """The device goes silent during a block: the engine reports a failure,
    the device is left erased for a rerun, and the rerun completes it."""
    gw.device(SERIALS[0], *holds(OLD_VERSION), f"echo_pause {STOP_BLOCK} 100 60000")
    gw.device(SERIALS[1], *holds(OLD_VERSION))
    status, output = gw.run(engine)
    expect_engine(engine, status, output, success=False)
    result = gw.flash(SERIALS[0])
    check(result is not None, f"{SERIALS[0]}: the device was never opened")
    _, state = result
    check(state["erased"] == 1 and state["blocks"] == STOP_BLOCK,
          f"{SERIALS[0]}: {state['blocks']} blocks programmed before it stopped, expected {STOP_BLOCK}")
    expect_outcomes(gw, SERIALS[0], ["LinkError"])
    check(gw.inventory() == [f"pelboot_firmware={SERIALS[0]}:unknown"],
          f"the inventory says {gw.inventory()} of a device the erase began on")
    # The device, its main firmware erased, waits in its bootloader.
    gw.device(SERIALS[0], "installed none", "start_in_bootloader")
    status, output = gw.run(engine)
    expect_engine(engine, status, output, success=True)
    expect_programmed(gw, SERIALS[0])
    expect_outcomes(gw, SERIALS[0], ["LinkError", "Completed"])


def case_twice(engine, gw):
    """The same update twice with every adapter chosen: the first run updates
    both devices, the second finds the file's version on both, erases
    nothing and succeeds."""
    for serial in SERIALS:
        gw.device(serial, *holds(OLD_VERSION))
    status, output = gw.run(engine)
    expect_engine(engine, status, output, success=True)
    for serial in SERIALS:
        expect_programmed(gw, serial)
        gw.device(serial, *holds(FILE_VERSION))
    status, output = gw.run(engine)
    expect_engine(engine, status, output, success=True)
    for serial in SERIALS:
        result = gw.flash(serial)
        check(result is not None, f"{serial}: the second run never asked the device's version")
        check(result[1]["erased"] == 0 and result[1]["blocks"] == 0,
              f"{serial}: the second run erased or programmed the device: {result[1]}")
        expect_outcomes(gw, serial, ["Completed", "Skipped"])
    inventory = sorted(gw.inventory())
    check(inventory == [f"pelboot_firmware={serial}:{FILE_VERSION}" for serial in SERIALS],
          f"the inventory says {inventory}")


def case_module_timeout(engine, gw):
    """Mender's module timeout strikes during programming: Mender sends the
    module SIGTERM, which pelstation itself receives (the module is replaced
    by it), so the device stops after its current block and its record is
    written before Mender reports the failure; the rerun completes it."""
    gw.write("etc/mender/mender.conf", '{"ModuleTimeoutSeconds": %d}\n' % MODULE_TIMEOUT)
    gw.device(SERIALS[0], *holds(OLD_VERSION), f"program_ms {SLOW_BLOCK_MS}")
    gw.device(SERIALS[1], *holds(OLD_VERSION))
    status, output = gw.run(engine)
    expect_engine(engine, status, output, success=False)
    check("timed out. Sending SIGTERM" in output, f"Mender's timeout did not strike:\n{output}")
    result = gw.flash(SERIALS[0])
    check(result is not None, f"{SERIALS[0]}: the device was never opened")
    _, state = result
    check(state["erased"] == 1 and 0 < state["blocks"] < BLOCKS,
          f"{SERIALS[0]}: {state['blocks']} of {BLOCKS} blocks programmed when the timeout struck")
    expect_outcomes(gw, SERIALS[0], ["UserAbort"])
    check(lines_for(gw.report(), SERIALS[0])[0].get("blocks_sent") == state["blocks"],
          f"{SERIALS[0]}: the record's blocks differ from the device's {state['blocks']}")
    gw.write("etc/mender/mender.conf", "{}\n")
    gw.device(SERIALS[0], "installed none", "start_in_bootloader")
    status, output = gw.run(engine)
    expect_engine(engine, status, output, success=True)
    expect_programmed(gw, SERIALS[0])
    expect_outcomes(gw, SERIALS[0], ["UserAbort", "Completed"])


def case_maker_refuses(engine, gw):
    """The engine's maker packages only a file pelupdate would accept: a
    damaged one and one that is no update file at all are refused, and no
    package is left behind."""
    damaged = bytearray(gw.fixture.fwu_bytes)
    damaged[100] ^= 0x20
    for name, data in (("damaged.fwu", bytes(damaged)), ("notes.fwu", b"not firmware\n")):
        path = os.path.join(gw.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        out = os.path.join(gw.dir, "out.pkg")
        if engine == "mender":
            cmd = [os.path.join(ARGS.gateway, "make-mender-artifact"), path, "-t", DEVICE_TYPE,
                   "-o", out]
        else:
            cmd = [os.path.join(ARGS.gateway, "make-swu"), path, "--key", gw.fixture.key,
                   "--cert", gw.fixture.cert, "-o", out]
        result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(result.returncode == 2, f"{name}: the maker ended with {result.returncode}:\n"
              f"{result.stdout}")
        check(f"{path}: not an update file pelupdate accepts" in result.stdout,
              f"{name}: the maker does not say why:\n{result.stdout}")
        check(not os.path.exists(out), f"{name}: a package was made")


def processes():
    """pid -> (parent pid, command line) of every process."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        found[int(entry)] = (parent, [a.decode(errors="replace") for a in args if a])
    return found


def case_script_stopped(engine, gw):
    """SWUpdate's script is stopped (SIGTERM to the process SWUpdate's shell
    started for it) during programming: pelstation, which the script became,
    stops the device after its current block and records it, and the engine
    reports the failure."""
    gw.device(SERIALS[0], *holds(OLD_VERSION), f"program_ms {SLOW_BLOCK_MS}")
    gw.device(SERIALS[1], *holds(OLD_VERSION))
    stopped = []

    def stop_the_script():
        if stopped or gw.blocks_sent(SERIALS[0]) < 2:
            return False
        table = processes()
        for pid, (parent, args) in table.items():
            shell = table.get(parent, (0, []))[1]
            if shell[:2] == ["sh", "-c"] and "pelboot-fwu postinst" in shell[-1]:
                os.kill(pid, signal.SIGTERM)
                stopped.append(args)
        return False
    status, output = gw.run(engine, cut_when=stop_the_script)
    check(len(stopped) == 1, f"the script's process was not found: {stopped}")
    expect_engine(engine, status, output, success=False)
    result = gw.flash(SERIALS[0])
    check(result is not None, f"{SERIALS[0]}: the device was never opened")
    _, state = result
    check(state["erased"] == 1 and 0 < state["blocks"] < BLOCKS,
          f"{SERIALS[0]}: {state['blocks']} of {BLOCKS} blocks programmed: not stopped")
    expect_outcomes(gw, SERIALS[0], ["UserAbort"])
    check(lines_for(gw.report(), SERIALS[0])[0].get("blocks_sent") == state["blocks"],
          f"{SERIALS[0]}: the record's blocks differ from the device's {state['blocks']}")
    check(any("ERROR" in line and "pelstation: stopping every device" in line
              for line in output.splitlines()),
          f"pelstation's message is not among SWUpdate's errors:\n{output}")


# gateway.conf as a maker may get it wrong (None: missing), and what the
# engine's log must say.
BAD_CONFIGS = [
    (None, "/etc/pelboot/gateway.conf cannot be read"),
    ("# nobody chosen\n", "no adapter chosen"),
    (f"adapter {SERIALS[0]}\nall-adapters\n", "both all-adapters and adapter lines"),
    (f"adapters {SERIALS[0]}\n", "unknown setting"),
    (f"adapter {SERIALS[0]} {SERIALS[1]}\n", "NAME VALUE"),
    # attached to no adapter: pelstation's own message
    ("adapter PELGW0ZZ\n", "pelstation: no adapter with serial number PELGW0ZZ"),
    (f"adapter {SERIALS[0]}\npelstation /nonexistent/pelstation\n", "/nonexistent/pelstation"),
]


def case_power_cut(engine, gw):
    """The power fails during programming: every process of the gateway ends
    at once, no record is left half written, and the next boot's run of the
    same update completes the device the cut left erased."""
    gw.device(SERIALS[0], *holds(OLD_VERSION), f"program_ms {SLOW_BLOCK_MS}")
    gw.device(SERIALS[1], *holds(OLD_VERSION))
    status, output = gw.run(engine, cut_when=lambda: gw.blocks_sent(SERIALS[0]) >= 3)
    check(status == "cut", f"the run ended ({status}) before the power was cut:\n{output}")
    check(lines_for(gw.report(), SERIALS[0]) == [], f"{SERIALS[0]}: a record of a device cut off")
    gw.device(SERIALS[0], "installed none", "start_in_bootloader")
    status, output = gw.run(engine)
    expect_engine(engine, status, output, success=True)
    expect_programmed(gw, SERIALS[0])
    expect_outcomes(gw, SERIALS[0], ["Completed"])


def case_signatures(engine, gw):
    """Signed packages as the maker makes them: SWUpdate refuses a .swu
    signed with a key the gateway does not trust; Mender, given the maker's
    verification key, refuses an unsigned artifact and installs the one
    make-mender-artifact signed. The device is touched only by the last."""
    gw.device(SERIALS[0], *holds(OLD_VERSION))
    gw.device(SERIALS[1], *holds(OLD_VERSION))
    if engine == "swupdate":
        status, output = gw.run(engine, package=gw.fixture.foreign_swu)
        expect_engine(engine, status, output, success=False)
        check("Authentication of all signatures failed" in output, f"not refused for its signature:\n{output}")
        check(gw.flash(SERIALS[0]) is None, f"{SERIALS[0]} was opened for a .swu of another signer")
        check(not os.path.exists(os.path.join(gw.root, "var/lib/pelboot/PelBoot_VQ.fwu")),
              "the file of a .swu of another signer was delivered")
        return
    gw.install(gw.fixture.artifact_verify_key, "etc/mender/artifact-verify-key.pem", 0o644)
    gw.write("etc/mender/mender.conf",
             '{"ArtifactVerifyKey": "/etc/mender/artifact-verify-key.pem"}\n')
    status, output = gw.run(engine)
    expect_engine(engine, status, output, success=False)
    check("expecting signed artifact" in output, f"not refused for want of a signature:\n{output}")
    check(gw.flash(SERIALS[0]) is None, f"{SERIALS[0]} was opened for an unsigned artifact")
    status, output = gw.run(engine, package=gw.fixture.signed_artifact)
    expect_engine(engine, status, output, success=True)
    expect_programmed(gw, SERIALS[0])
    expect_outcomes(gw, SERIALS[0], ["Completed"])


def case_maker_signature(engine, gw):
    """A pelstation built with the maker's keys on the gateway: the package
    without the maker's signature fails, the device untouched, and says why;
    the one carrying the file's .sig is installed."""
    gw.write("etc/pelboot/gateway.conf", f"adapter {SERIALS[0]}\npelstation {ARGS.keyed_pelstation}\n")
    gw.device(SERIALS[0], *holds(OLD_VERSION))
    gw.device(SERIALS[1], *holds(OLD_VERSION))
    status, output = gw.run(engine)
    expect_engine(engine, status, output, success=False)
    check("no signature beside it" in output, f"the engine's log does not say why:\n{output}")
    check(gw.flash(SERIALS[0]) is None, f"{SERIALS[0]} was opened for a file the maker did not sign")
    status, output = gw.run(engine, package=gw.fixture.maker_signed[engine])
    expect_engine(engine, status, output, success=True)
    expect_programmed(gw, SERIALS[0])
    expect_outcomes(gw, SERIALS[0], ["Completed"])


def case_bad_config(engine, gw):
    """A wrong or missing configuration fails the installation with a message
    saying what is wrong, and no device is touched."""
    for serial in SERIALS:
        gw.device(serial, *holds(OLD_VERSION))
    for conf, message in BAD_CONFIGS:
        path = os.path.join(gw.root, "etc/pelboot/gateway.conf")
        if conf is None:
            os.remove(path)
        else:
            gw.write("etc/pelboot/gateway.conf", f"pelstation {ARGS.pelstation}\n" + conf)
        status, output = gw.run(engine)
        try:
            expect_engine(engine, status, output, success=False)
            check(message in output, f"the engine's log does not say {message!r}:\n{output}")
            # pelstation's own messages are among SWUpdate's errors.
            if engine == "swupdate" and message.startswith("pelstation: "):
                check(any("ERROR" in line and message in line for line in output.splitlines()),
                      f"{message!r} is not among SWUpdate's errors:\n{output}")
            for serial in SERIALS:
                check(gw.flash(serial) is None, f"{serial} was opened")
        except Failure as e:
            raise Failure(f"gateway.conf {conf!r}: {e}")
    check(gw.report() == [], "records were written")


# name, engines, gateway.conf's choice, case
CASES = [
    # As a Windows editor leaves it: CR LF line ends, blanks after the words.
    ("complete", ("mender", "swupdate"), f"# the device at the door\r\nadapter {SERIALS[0]} \t\r\n",
     case_complete),
    ("stops-answering", ("mender", "swupdate"), f"adapter {SERIALS[0]}\n", case_stops_answering),
    ("twice", ("mender", "swupdate"), "# every adapter the gateway has\nall-adapters\n", case_twice),
    ("module-timeout", ("mender",), f"adapter {SERIALS[0]}\n", case_module_timeout),
    ("script-stopped", ("swupdate",), f"adapter {SERIALS[0]}\n", case_script_stopped),
    ("maker-refuses", ("mender", "swupdate"), f"adapter {SERIALS[0]}\n", case_maker_refuses),
    ("power-cut", ("mender", "swupdate"), f"adapter {SERIALS[0]}\n", case_power_cut),
    ("signatures", ("mender", "swupdate"), f"adapter {SERIALS[0]}\n", case_signatures),
    ("bad-config", ("mender", "swupdate"), "", case_bad_config),
    ("maker-signature", ("mender", "swupdate"), f"adapter {SERIALS[0]}\n", case_maker_signature),
]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--pelstation", required=True)
    parser.add_argument("--sim-library", required=True)
    parser.add_argument("--pelfwu", required=True)
    parser.add_argument("--gateway", default=os.path.join(ROOT, "gateway"))
    parser.add_argument("--engine", action="append", choices=("mender", "swupdate"))
    parser.add_argument("--case", action="append", choices=[name for name, _, _, _ in CASES])
    parser.add_argument("--work", help="a folder for the cases (kept); default a temporary one")
    parser.add_argument("--maker-key", help="a private key the keyed pelstation knows")
    parser.add_argument("--keyed-pelstation", help="pelstation built with the maker's keys")
    ARGS = parser.parse_args()
    if bool(ARGS.maker_key) != bool(ARGS.keyed_pelstation):
        parser.error("--maker-key and --keyed-pelstation go together")
    for name in ("pelstation", "sim_library", "pelfwu", "gateway", "maker_key", "keyed_pelstation"):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    engines = ARGS.engine or ["mender", "swupdate"]
    # The makers check the file with the pelfwu beside their folder, as in the
    # release archive; the tree's gateway/ has none, and PATH serves.
    if not os.access(os.path.join(os.path.dirname(ARGS.gateway), "pelfwu"), os.X_OK):
        os.environ["PATH"] = os.path.dirname(ARGS.pelfwu) + os.pathsep + os.environ["PATH"]
    if os.geteuid() != 0:
        print("gateway_test.py: the engines run as root, in mount namespaces of their own: run it as root",
              file=sys.stderr)
        return 1
    for tool in ["unshare", "openssl", "cpio", "mender-artifact"] + engines:
        if shutil.which(tool) is None:
            print(f"gateway_test.py: {tool} is not installed", file=sys.stderr)
            return 1

    own = ("/etc/pelboot", "/var/lib/pelboot", "/data/mender",
           "/usr/share/mender/modules/v3/pelboot-fwu", "/usr/lib/libftd2xx.so")
    there_before = {path for path in own if os.path.lexists(path)}
    work = os.path.abspath(ARGS.work or tempfile.mkdtemp(prefix="pelboot-gateway-"))
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    fixture = Fixture(work)
    failures = 0
    ran = 0
    for engine in engines:
        for name, case_engines, conf, case in CASES:
            if engine not in case_engines or (ARGS.case and name not in ARGS.case):
                continue
            if case is case_maker_signature and not ARGS.maker_key:
                continue
            gw = Gateway(work, f"{engine}-{name}", fixture, conf)
            start = time.monotonic()
            try:
                case(engine, gw)
                verdict = "ok"
            except Failure as e:
                failures += 1
                verdict = f"FAILED: {e}"
            ran += 1
            print(f"{engine} {name}: {verdict} ({time.monotonic() - start:.1f} s)", flush=True)
    # Nothing of the engines' or pelstation's reached this machine's own folders.
    for leaked in own:
        if leaked not in there_before and os.path.lexists(leaked):
            print(f"FAILED: {leaked} exists on this machine after the runs", file=sys.stderr)
            failures += 1
    print(f"{ran} cases, {failures} failed ({work})")
    if failures == 0 and not ARGS.work:
        shutil.rmtree(work)
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
