"""The end-to-end machinery: the real executables started in a
pseudo-terminal against the simulated adapter library, with keys typed as a
person would and standard output going to a file for byte-exact checks.
pelupdate natively, with libftd2xx.so found through the loader's path, and
pelupdate.exe under Wine in a private prefix, with FTD2XX.DLL beside it.
Used by tests/e2e/e2e_test.py's cases and by the release, tool and machine
tests, which set ARGS (pelfwu, native, windows, console_key: what they run).
"""
import atexit
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import parallel_cases

ARGS = None
PAYLOAD_LEN = 4 * 512 - 100         # four blocks, the last one partial
PAYLOAD = bytes((i * 37 + i // 512) & 0xFF for i in range(PAYLOAD_LEN))

VERSIONS = ("Bootloader firmware version: \n1.5\nNew main firmware version: \n2.0\n"
            "Old main firmware version: \n1.9\nDo you want to continue (Y or N)? \n")
PROGRESS = "Erase OK.\n0 %\n26 %\n52 %\n78 %\n"


class Run:
    def __init__(self, out, transcript, flash, seconds, status, terminal=None, pending=None):
        self.out, self.transcript, self.flash = out, transcript, flash
        self.seconds, self.status = seconds, status
        # The terminal after the run: its [iflag, oflag, cflag, lflag, ...]
        # and the bytes still waiting in its input; None once it was closed.
        self.terminal, self.pending = terminal, pending

    def calls(self):
        """(start_ms, end_ms, name, rest) for each library call."""
        result = []
        for line in self.transcript.splitlines():
            start, end, name, *rest = line.split(" ")
            result.append((float(start), float(end), name, " ".join(rest)))
        return result

    def written(self, hexbytes):
        return sum(1 for c in self.calls() if c[2] == "FT_Write" and c[3].endswith(" " + hexbytes))


class Build:
    """How one executable is started with the simulated adapter."""

    name = None
    line_end = "\n"

    def prepare(self, folder, library=True):
        raise NotImplementedError

    def command(self, folder):
        raise NotImplementedError

    def env(self, folder):
        return dict(os.environ, PELSIM_SCENARIO="scenario.txt")

    def wait_for_keyboard(self, master, folder):
        """Returns once a key typed now will be read at the prompt."""
        raise NotImplementedError


class Native(Build):
    name = "native"

    def prepare(self, folder, library=True):
        self.libdir = ARGS.native[1] if library else os.path.join(folder, "nolib")
        os.makedirs(os.path.join(folder, "nolib"), exist_ok=True)

    def command(self, folder):
        return [ARGS.native[0]]

    def env(self, folder):
        return dict(super().env(folder), LD_LIBRARY_PATH=self.libdir)

    def wait_for_keyboard(self, master, folder):
        # The program takes the terminal out of canonical mode at its start.
        wait_until(lambda: not termios.tcgetattr(master)[3] & termios.ICANON, 10)


class WinePrefix:
    """A Wine prefix of the tests' own, made once for a run of them and
    removed after it."""
    prefix = None

    @classmethod
    def start_prefix(cls):
        if cls.prefix:
            return  # a worker's, made for its first case
        cls.prefix = tempfile.mkdtemp(prefix="pel-wine-")
        env = dict(os.environ, WINEPREFIX=cls.prefix, WINEDEBUG="-all")
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        if os.environ.get(parallel_cases.WORKER):
            # A worker of parallel_cases keeps its prefix for every case it is
            # given (making one takes seconds), and removes it as it ends.
            atexit.register(cls.remove_prefix)

    @classmethod
    def stop_prefix(cls):
        if not os.environ.get(parallel_cases.WORKER):
            cls.remove_prefix()

    @classmethod
    def remove_prefix(cls):
        if cls.prefix:
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=cls.prefix),
                           timeout=60)
            shutil.rmtree(cls.prefix, ignore_errors=True)
            cls.prefix = None


class Windows(WinePrefix, Build):
    name = "windows"
    line_end = "\r\n"

    def prepare(self, folder, library=True):
        app = os.path.join(folder, "app")
        os.makedirs(app, exist_ok=True)
        shutil.copy(ARGS.windows[0], os.path.join(app, "pelupdate.exe"))
        if library:
            shutil.copy(ARGS.windows[1], os.path.join(app, "FTD2XX.DLL"))

    def command(self, folder):
        return ["wine", os.path.join(folder, "app", "pelupdate.exe")]

    def env(self, folder):
        return dict(super().env(folder), WINEPREFIX=self.prefix, WINEDEBUG="-all")

    def wait_for_keyboard(self, master, folder):
        # Wine keeps keys typed ahead for _getch; wait for the program to
        # have started at all.
        wait_until(lambda: os.path.exists(os.path.join(folder, "scenario.txt.log")), 30)


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.01)
    return False


def read(path, mode="r"):
    if not os.path.exists(path):
        return b"" if "b" in mode else ""
    with open(path, mode, newline="" if "b" not in mode else None) as f:
        return f.read()


class Terminal:
    """The test's side of the program's terminal, for steps that do more
    than type: signal the program, or close the terminal as a closed window
    does."""

    def __init__(self, proc, master, build, folder):
        self.proc, self.master = proc, master
        self.build, self.folder = build, folder
        self.shell_settings = None  # the terminal's settings before the program
        self.reader = None          # the process reading its output, when a pipe
        self.job_shell = False      # proc is JOB_SHELL, the program its child

    def program_pid(self):
        if not self.job_shell:
            return self.proc.pid
        path = os.path.join(self.folder, "program.pid")
        if not wait_until(lambda: os.path.exists(path), 10):
            return self.proc.pid
        return int(read(path))

    def close(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None


# An interactive shell's part in the stop and continue cases: the program
# runs in a process group of its own in the terminal's foreground, with this
# session leader as its parent. (A stop signal for the only process group of
# a session whose parent lives elsewhere is dropped by the kernel: an
# orphaned group never stops on SIGTSTP.)
JOB_SHELL = """
import os, signal, sys
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpgrp())
    for sig in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    os.execvp(sys.argv[2], sys.argv[2:])
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(pid))
os.rename(sys.argv[1] + ".new", sys.argv[1])
code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
sys.exit(code if code >= 0 else 128 - code)
"""


def run(build, scenario="", file=None, keys="y", library=True, ignore_hup=False,
        job_shell=False, output_pipe=False, beside=None, payload=PAYLOAD):
    """Runs the program once in a fresh folder. `file` is the update file's
    content (default: `payload` packed by pelfwu as version 2.0, False: none).
    `keys` is typed once the keyboard is live; or it is a list of steps
    (pattern, keys), each typed once the transcript matches the pattern, or
    the keyboard is live for the pattern None; instead of keys, a step may
    be a function of the Terminal. `ignore_hup` starts the program with
    SIGHUP ignored, as nohup does; `job_shell` starts it under JOB_SHELL;
    `output_pipe` puts its standard output into a pipe that `cat` reads
    (Terminal.reader) into the output file. `beside`: more files for the
    folder, {name: content} (the maker's signature)."""
    if isinstance(keys, str):
        keys = [(None, keys)] if keys else []
    folder = tempfile.mkdtemp(prefix="pel-e2e-")
    try:
        build.prepare(folder, library)
        with open(os.path.join(folder, "scenario.txt"), "w") as f:
            f.write(scenario)
        if file is None:
            with open(os.path.join(folder, "payload.bin"), "wb") as f:
                f.write(payload)
            subprocess.run([ARGS.pelfwu, "pack", "payload.bin", "2.0"], cwd=folder, check=True)
        elif file is not False:
            with open(os.path.join(folder, "PelBoot_VQ.fwu"), "wb") as f:
                f.write(file)
        for name, content in (beside or {}).items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)

        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 120, 0, 0))
        shell_settings = termios.tcgetattr(slave)
        out = open(os.path.join(folder, "stdout.txt"), "wb")
        reader = None
        if output_pipe:
            pipe_out, pipe_in = os.pipe()
            reader = subprocess.Popen(["cat"], stdin=pipe_out, stdout=out)
            os.close(pipe_out)
            out.close()
            out = os.fdopen(pipe_in, "wb")
        command = build.command(folder)
        if job_shell:
            command = [sys.executable, "-c", JOB_SHELL, os.path.join(folder, "program.pid"), *command]

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if ignore_hup:
                signal.signal(signal.SIGHUP, signal.SIG_IGN)

        start = time.monotonic()
        proc = subprocess.Popen(command, cwd=folder, env=build.env(folder),
                                stdin=slave, stdout=out, stderr=slave, start_new_session=True,
                                preexec_fn=take_terminal)
        # The test keeps the terminal's slave side, to read its settings and
        # what is left in its input after the program has ended.
        out.close()
        drained = []
        terminal = Terminal(proc, master, build, folder)
        terminal.shell_settings, terminal.reader = shell_settings, reader
        terminal.job_shell = job_shell
        drain = threading.Thread(target=drain_terminal, args=(terminal, drained), daemon=True)
        drain.start()
        log = os.path.join(folder, "scenario.txt.log")
        for pattern, action in keys:
            if pattern is None:
                build.wait_for_keyboard(master, folder)
            elif not wait_until(lambda: re.search(pattern, read(log)) is not None, 30):
                # A step whose moment never came would type its keys at
                # another one: the case would test something else.
                if job_shell:
                    os.kill(terminal.program_pid(), signal.SIGKILL)
                proc.kill()
                proc.wait()
                terminal.close()
                raise AssertionError(f"the transcript never showed {pattern!r}:\n{read(log)}")
            if callable(action):
                action(terminal)
            else:
                os.write(master, action.encode())
        try:
            status = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            if job_shell:
                os.kill(terminal.program_pid(), signal.SIGKILL)
            proc.kill()
            status = proc.wait()
        seconds = time.monotonic() - start
        if reader is not None:
            try:
                reader.wait(timeout=10)  # at the end of the program's output
            except subprocess.TimeoutExpired:
                reader.kill()
                reader.wait()
        settings = pending = None
        if terminal.master is not None:
            settings = termios.tcgetattr(slave)
            pending = struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0" * 4))[0]
        terminal.close()
        os.close(slave)
        out_bytes = read(os.path.join(folder, "stdout.txt"), "rb").decode("latin-1")
        return Run(out_bytes, read(log), read(log[:-4] + ".flash", "rb"), seconds, status,
                   settings, pending)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def drain_terminal(terminal, sink):
    # Short waits only: a read in progress would hold the master open after
    # the test closed it, and the terminal would never hang up.
    while terminal.master is not None:
        try:
            ready, _, _ = select.select([terminal.master], [], [], 0.05)
            if ready:
                data = os.read(terminal.master, 4096)
                if not data:
                    return
                sink.append(data)
        except (OSError, ValueError, TypeError):
            return


def process_state(pid):
    """The state letter of /proc/PID/stat (T: stopped); "" once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


def signal_pending(pid, sig):
    """Whether `sig` waits to be delivered to the process."""
    try:
        with open(f"/proc/{pid}/status") as f:
            masks = dict(line.split(":\t", 1) for line in f if line.startswith(("SigPnd", "ShdPnd")))
    except OSError:
        return False
    return any(int(m, 16) >> (sig - 1) & 1 for m in masks.values())


def send(sig):
    return lambda terminal: terminal.proc.send_signal(sig)


def close_terminal(terminal):
    terminal.close()


class UnderWine:
    """Test cases of the Windows build: one Wine prefix for the class."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.windows:
            raise unittest.SkipTest("no Windows build given")
        Windows.start_prefix()

    @classmethod
    def tearDownClass(cls):
        Windows.stop_prefix()


class CommandShell(Build):
    """A Windows build's pelupdate.exe (in the run's app folder) started by
    cmd, which then runs the console tool in the same console."""
    line_end = "\r\n"

    def __init__(self, build, tool):
        self.build, self.tool = build, tool

    def prepare(self, folder, library=True):
        self.build.prepare(folder, library)
        shutil.copy(self.tool, os.path.join(folder, "app", "console_key.exe"))

    def command(self, folder):
        return ["wine", "cmd", "/c", "app\\pelupdate.exe & app\\console_key.exe --self"]

    def env(self, folder):
        return self.build.env(folder)

    def wait_for_keyboard(self, master, folder):
        self.build.wait_for_keyboard(master, folder)
