"""SWUpdate's cases: those both engines pass (engine_cases.py), its script
stopped during programming with pelstation's message among its errors, the
pipe its script makes for pelstation's messages, and a .swu signed by a key
the gateway does not trust."""
import os
import shutil
import signal

from engine_cases import EngineCases
from gateway_harness import (FIRST_ADAPTER, OLD_VERSION, SERIALS, SLOW_BLOCK_MS, GatewayCase, holds,
                             lines_for)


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


class SwupdateCases(EngineCases, GatewayCase):
    engine = "swupdate"

    def test_script_stopped(self):
        """SWUpdate's script is stopped (SIGTERM to the process SWUpdate's shell
        started for it) during programming: pelstation, which the script became,
        stops the device after its current block and records it, and the engine
        reports the failure."""
        gw = self.gateway(FIRST_ADAPTER)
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
        status, output = gw.run(self.engine, cut_when=stop_the_script)
        self.assertTrue(len(stopped) == 1, f"the script's process was not found: {stopped}")
        self.expect_engine(status, output, success=False)
        self.expect_stopped(gw, SERIALS[0], ": not stopped")
        self.assertTrue(any("ERROR" in line and "pelstation: stopping every device" in line
                            for line in output.splitlines()),
                        f"pelstation's message is not among SWUpdate's errors:\n{output}")

    def test_signatures(self):
        """SWUpdate refuses a .swu signed with a key the gateway does not
        trust: no device is opened, no file delivered."""
        gw = self.gateway(FIRST_ADAPTER)
        gw.device(SERIALS[0], *holds(OLD_VERSION))
        gw.device(SERIALS[1], *holds(OLD_VERSION))
        status, output = gw.run(self.engine, package=gw.fixture.foreign_swu)
        self.expect_engine(status, output, success=False)
        self.assertTrue("Authentication of all signatures failed" in output,
                        f"not refused for its signature:\n{output}")
        self.assertTrue(gw.flash(SERIALS[0]) is None, f"{SERIALS[0]} was opened for a .swu of another signer")
        self.assertTrue(not os.path.exists(os.path.join(gw.root, "var/lib/pelboot/PelBoot_VQ.fwu")),
                        "the file of a .swu of another signer was delivered")

    def test_pipe_folder(self):
        """The script's pipe for pelstation's messages is made in a folder of
        its own that only the gateway's user may enter (a shared TMPDIR, as
        /tmp is, lets anyone make entries beside it), and is gone after the
        run. mkfifo on the engine's PATH notes the folder it is given."""
        gw = self.gateway(FIRST_ADAPTER)
        gw.device(SERIALS[0], *holds(OLD_VERSION))
        gw.device(SERIALS[1], *holds(OLD_VERSION))
        shims = os.path.join(gw.dir, "shims")
        os.makedirs(shims)
        made = os.path.join(gw.dir, "fifo-folders.txt")
        with open(os.path.join(shims, "mkfifo"), "w") as f:
            f.write("#!/bin/sh\nfor last; do :; done\n"
                    f"stat -c '%a %u %n' \"$(dirname \"$last\")\" >>'{made}'\n"
                    f"exec '{shutil.which('mkfifo')}' \"$@\"\n")
        os.chmod(os.path.join(shims, "mkfifo"), 0o755)
        tmp = os.path.join(gw.dir, "tmp")
        os.makedirs(tmp, exist_ok=True)
        os.chmod(tmp, 0o1777)
        status, output = gw.run(self.engine, env={"PATH": shims + os.pathsep + os.environ["PATH"]})
        self.expect_engine(status, output, success=True)
        self.expect_programmed(gw, SERIALS[0])
        self.assertTrue(lines_for(gw.report(), SERIALS[0]), "no record of the update")
        folders = []
        if os.path.exists(made):
            with open(made) as f:
                folders = f.read().splitlines()
        self.assertTrue(len(folders) == 1, f"mkfifo ran {len(folders)} times: {folders}")
        mode, owner, folder = folders[0].split(" ", 2)
        self.assertTrue(mode == "700" and owner == str(os.geteuid()) and
                        os.path.realpath(folder) != os.path.realpath(tmp),
                        f"the pipe was made in {folder} (mode {mode}, owner {owner})")
        left = [name for name in os.listdir(tmp) if name.startswith("pelboot-fwu")]
        self.assertTrue(left == [], f"left in TMPDIR: {left}")
