"""The gateway tests' harness: the fixture (update file, the engines'
packages of it, throwaway keys), one simulated gateway per case, and the
checks every engine case makes.

Each engine run is a boot of one simulated gateway: private mount and PID
namespaces in which /etc, /var and /usr are overlays whose upper layers are
the case's own folders (what the engines and pelstation write lands there,
never in this machine's own /etc, /var/lib or /data), /run is empty, TMPDIR is
the case's own, and the rest of the root is read-only. The gateway is set up
as README's gateway section says: the module in /usr/share/mender/modules/v3,
/etc/pelboot/gateway.conf, the D2XX library in /usr/lib. The simulated device
starts each process from its scenario, so between runs the test writes what
the device holds after the previous one.

gateway_test.py sets ARGS, WORK and FIXTURE before any case runs.
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

ARGS = None      # the command line's settings
WORK = None      # the folder of the run's cases
FIXTURE = None   # the run's Fixture, shared by every case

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
ENGINES = ("mender", "swupdate")

# gateway.conf choosing the first adapter only: the other is not the gateway's.
FIRST_ADAPTER = f"adapter {SERIALS[0]}\n"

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


def check(condition, message):
    """A failed check of the harness fails the case that called it."""
    if not condition:
        raise AssertionError(message)


def run_tool(*cmd, **kw):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    check(result.returncode == 0, f"{' '.join(cmd)} failed ({result.returncode}):\n{result.stdout}")
    return result.stdout


def fingerprint(key_pem):
    """A key's fingerprint as MAKER-KEYS.txt lists it: the SHA-256 of the
    public key's DER form (from the private key or the public one)."""
    der = subprocess.run(["openssl", "pkey", "-in", key_pem, "-pubout", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return hashlib.sha256(der).hexdigest()


def maker(name):
    """One of the gateway's makers: make-mender-artifact or make-swu."""
    return os.path.join(ARGS.gateway, name)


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
        self.artifact = os.path.join(self.dir, "firmware.mender")
        run_tool(maker("make-mender-artifact"), self.fwu, "-t", DEVICE_TYPE, "-o", self.artifact)
        self.key = os.path.join(self.dir, "swu-key.pem")
        self.cert = os.path.join(self.dir, "swu-cert.pem")
        self.certificate(self.key, self.cert, "pelboot gateway test")
        self.swu = os.path.join(self.dir, "firmware.swu")
        self.make_swu(self.fwu, self.key, self.cert, self.swu)
        # Signed: an artifact with the maker's key, and a .swu with a key the
        # gateways do not trust.
        self.artifact_key = os.path.join(self.dir, "artifact-key.pem")
        self.artifact_verify_key = os.path.join(self.dir, "artifact-verify-key.pem")
        run_tool("openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout",
                 "-out", self.artifact_key)
        run_tool("openssl", "ec", "-in", self.artifact_key, "-pubout", "-out", self.artifact_verify_key)
        self.signed_artifact = os.path.join(self.dir, "firmware-signed.mender")
        run_tool(maker("make-mender-artifact"), self.fwu, "-t", DEVICE_TYPE,
                 "-k", self.artifact_key, "-o", self.signed_artifact)
        other_key = os.path.join(self.dir, "other-key.pem")
        other_cert = os.path.join(self.dir, "other-cert.pem")
        self.certificate(other_key, other_cert, "someone else")
        self.foreign_swu = os.path.join(self.dir, "firmware-foreign.swu")
        self.make_swu(self.fwu, other_key, other_cert, self.foreign_swu)
        # The file signed by the maker, the packages carrying it with its .sig.
        self.maker_signed = None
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
            run_tool(maker("make-mender-artifact"), signed_fwu, "-t", DEVICE_TYPE,
                     "--maker-key", ARGS.maker_key, "-o", self.maker_signed["mender"])
            self.make_swu(signed_fwu, self.key, self.cert, self.maker_signed["swupdate"],
                          "--maker-key", ARGS.maker_key)

    @staticmethod
    def certificate(key, cert, name):
        """A throwaway key and certificate that SWUpdate takes for signing."""
        run_tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                 "-out", cert, "-days", "2", "-subj", f"/CN={name}",
                 "-addext", "keyUsage=digitalSignature",
                 "-addext", "extendedKeyUsage=emailProtection")

    @staticmethod
    def make_swu(fwu, key, cert, out, *extra):
        run_tool(maker("make-swu"), fwu, "--key", key, "--cert", cert,
                 "--hardware", HARDWARE.split(":")[1], "-o", out, *extra)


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

    def inventory(self, attribute="pelboot_firmware"):
        """What the inventory script tells Mender of `attribute`, run as
        Mender runs it."""
        result = subprocess.run(["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                                 SANDBOX, "sandbox", self.dir,
                                 "/usr/share/mender/inventory/mender-inventory-pelboot"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=30)
        check(result.returncode == 0 and result.stderr == "",
              f"the inventory script failed ({result.returncode}):\n{result.stderr}")
        return [line for line in result.stdout.splitlines() if line.split("=", 1)[0] == attribute]

    def run(self, engine, cut_when=None, package=None, env=None):
        """Runs the engine once; its exit status and its output. With
        `cut_when`, the power fails as soon as it holds: every process of the
        gateway is killed at once, and the status is "cut". `package`: another
        artifact or .swu than the fixture's. `env`: settings of the engine's
        environment to add or change."""
        self.runs += 1
        if engine == "mender":
            cmd = ["mender", "--no-syslog", "-d", self.mender_data, "install",
                   package or self.fixture.artifact]
        else:
            cmd = ["swupdate", "-i", package or self.fixture.swu, "-k", self.fixture.cert, "-H", HARDWARE]
        extra, env = env or {}, dict(os.environ, PELSIM_ADAPTERS=self.adapters)
        # swupdate's sockets are made there: one folder per gateway.
        env["TMPDIR"] = os.path.join(self.dir, "tmp")
        os.makedirs(env["TMPDIR"], exist_ok=True)
        env.pop("PELSIM_SCENARIO", None)
        env.update(extra)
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


def case_name(method):
    """test_power_cut: power-cut, the name gateway_test.py --case takes."""
    return method[len("test_"):].replace("_", "-")


def holds(version):
    return ("installed " + version,)


class GatewayCase(unittest.TestCase):
    """Cases of one engine (`engine`, set by the concrete class), each on a
    gateway of its own named after the engine and the case."""

    engine = None

    def gateway(self, conf):
        return Gateway(WORK, f"{self.engine}-{case_name(self._testMethodName)}", FIXTURE, conf)

    def expect_engine(self, status, output, success):
        if success:
            self.assertTrue(status == 0, f"{self.engine} reported a failure ({status}) where the update "
                            f"succeeded:\n{output}")
        else:
            self.assertTrue(status != 0, f"{self.engine} reported success where the device failed:\n"
                            f"{output}")
        if self.engine == "mender":
            # Mender takes the module's answers to its two questions and logs any
            # other standard output it meets: there must be none.
            stray = [line for line in output.splitlines()
                     if "Output (stdout) from command" in line and "pelboot-fwu" in line]
            self.assertTrue(not stray, "the module wrote on standard output:\n" + "\n".join(stray))

    def expect_programmed(self, gw, serial):
        result = gw.flash(serial)
        self.assertTrue(result is not None, f"{serial}: the device was never opened")
        flash, state = result
        payload = gw.fixture.payload
        self.assertTrue(state["erased"] == 1 and state["blocks"] == BLOCKS,
                        f"{serial}: {state['blocks']} of {BLOCKS} blocks programmed "
                        f"(erased {state['erased']})")
        self.assertTrue(flash[:len(payload)] == payload, f"{serial}: the flash differs from the payload")

    def expect_outcomes(self, gw, serial, outcomes):
        lines = lines_for(gw.report(), serial)
        got = [line.get("outcome") for line in lines]
        self.assertTrue(got == outcomes, f"{serial}: report outcomes {got}, expected {outcomes}:\n"
                        + "\n".join(json.dumps(line) for line in gw.report()))
        for line in lines:
            self.assertTrue(line.get("file_version") == FILE_VERSION,
                            f"{serial}: the report names file version {line.get('file_version')}")

    def expect_rerun_completes(self, gw, outcomes):
        """The next run of the same update completes the first adapter's
        device, which a run left erased, waiting in its bootloader; the
        device's records are then `outcomes`."""
        gw.device(SERIALS[0], "installed none", "start_in_bootloader")
        status, output = gw.run(self.engine)
        self.expect_engine(status, output, success=True)
        self.expect_programmed(gw, SERIALS[0])
        self.expect_outcomes(gw, SERIALS[0], outcomes)

    def expect_stopped(self, gw, serial, why):
        """The device was stopped after a whole block during programming, and
        its record says how far it got."""
        result = gw.flash(serial)
        self.assertTrue(result is not None, f"{serial}: the device was never opened")
        _, state = result
        self.assertTrue(state["erased"] == 1 and 0 < state["blocks"] < BLOCKS,
                        f"{serial}: {state['blocks']} of {BLOCKS} blocks programmed{why}")
        self.expect_outcomes(gw, serial, ["UserAbort"])
        self.assertTrue(lines_for(gw.report(), serial)[0].get("blocks_sent") == state["blocks"],
                        f"{serial}: the record's blocks differ from the device's {state['blocks']}")
