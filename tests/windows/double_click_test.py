#!/usr/bin/env python3
"""pelupdate.exe started as a double-click in Explorer starts it: in a console
window of its own, from the update file's folder. Under Wine on a virtual X
display (Xvfb), with `start /wait`, which gives the program a new console as
Explorer does. Keys are typed through X (xdotool) into the window, as the
keyboard would type them; the window's text is read back from the console
(console_key.exe --screen), and a screenshot of each window is kept in the
output folder.

The window must stay after the closing message and its pause until a key is
pressed, a key that stopped programming must not count, and closing the window
must end the program at once. A console no one can see (started hidden, or
without a window) must not wait for a key, nor pelstation.exe's batch
question be asked there.

Usage: double_click_test.py --exe EXE --dll DLL --tool CONSOLE_KEY_EXE --pelfwu PELFWU
                           --station PELSTATION_EXE --out DIR
"""
import argparse
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
PAYLOAD = bytes((i * 37 + i // 512) & 0xFF for i in range(4 * 512 - 100))
VERSIONS = ("Bootloader firmware version:\n1.5\nNew main firmware version:\n2.0\n"
            "Old main firmware version:\n1.9\nDo you want to continue (Y or N)?\n")
PROMPT = "\n\nPress any key to close this window.\n"
AT_THE_PROMPT = r"FT_Write n=4 .*\n.*FT_Read n=4 .* moved=4"
TOOLS = ["Xvfb", "xdotool", "xwd", "xwdtopnm", "pnmtopng", "wine", "wineserver"]


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    return None


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def send_close_request(display, window):
    """What a click on the window's close button sends: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError("cannot open display " + display)
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
    x11.XFlush(connection)
    x11.XCloseDisplay(connection)


class OnDisplay(unittest.TestCase):
    """Wine, in a prefix of its own, on a virtual X display."""

    @classmethod
    def setUpClass(cls):
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            raise RuntimeError("missing tools (scripts/test.sh installs them): " + " ".join(missing))
        os.makedirs(ARGS.out, exist_ok=True)
        # Xvfb picks a free display and names it on the pipe.
        ready, announce = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(announce), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"], pass_fds=[announce],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(announce)
        with os.fdopen(ready) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        cls.display = ":" + number
        cls.prefix = tempfile.mkdtemp(prefix="pel-wine-dc-")
        # No .NET or HTML engine: nothing here needs them, and on a display
        # Wine would offer to install them.
        cls.env = dict(os.environ, DISPLAY=cls.display, WINEPREFIX=cls.prefix, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=", PELSIM_SCENARIO="scenario.txt")
        subprocess.run(["wineboot", "-i"], env=cls.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "prefix", None):
            subprocess.run(["wineserver", "-k"], env=cls.env, timeout=60)
            shutil.rmtree(cls.prefix, ignore_errors=True)
        if getattr(cls, "xvfb", None):
            cls.xvfb.terminate()
            cls.xvfb.wait(timeout=30)


class DoubleClick(OnDisplay):
    # A device slow to program each block, so that a key typed during
    # programming reaches the program before the last block even on a busy
    # machine.
    SCENARIOS = {"test_key_that_stopped_programming_does_not_close_and_closing_the_window_ends_at_once":
                 "program_ms 800\n"}

    def setUp(self):
        # The folder a technician double-clicks in: the program and the
        # adapter's DLL beside the update file.
        self.folder = tempfile.mkdtemp(prefix="pel-dc-")
        shutil.copy(ARGS.exe, os.path.join(self.folder, "pelupdate.exe"))
        shutil.copy(ARGS.dll, os.path.join(self.folder, "FTD2XX.DLL"))
        with open(os.path.join(self.folder, "payload.bin"), "wb") as f:
            f.write(PAYLOAD)
        subprocess.run([ARGS.pelfwu, "pack", "payload.bin", "2.0"], cwd=self.folder, check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(self.folder, "scenario.txt"), "w") as f:
            f.write(self.SCENARIOS.get(self._testMethodName, ""))
        self.log = os.path.join(self.folder, "scenario.txt.log")
        # The window of the run before may not have gone yet.
        self.earlier = set(self.windows())
        self.proc = subprocess.Popen(["wine", "start", "/wait", "pelupdate.exe"], cwd=self.folder,
                                     env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = wait_until(self.find_window, 60)
        self.assertIsNotNone(self.window, "no console window appeared")

    def tearDown(self):
        if self.proc.poll() is None:
            subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def windows(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", r"pelupdate\.exe$"],
                               env=self.env, capture_output=True, text=True).stdout.split()
        return [int(w) for w in found]

    def find_window(self):
        found = [w for w in self.windows() if w not in self.earlier]
        return found[0] if found else None

    def screen(self):
        """The text of the program's console window."""
        tool = os.path.join(self.folder, "console_key.exe")
        if not os.path.exists(tool):
            shutil.copy(ARGS.tool, tool)
        out = subprocess.run(["wine", tool, "pelupdate.exe", "--screen"], env=self.env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60).stdout
        return out.decode("utf-8", "replace").replace("\r\n", "\n")

    def key(self, name):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.window)], env=self.env,
                       check=True, timeout=30)
        subprocess.run(["xdotool", "key", name], env=self.env, check=True, timeout=30)

    def wait_for_log(self, pattern):
        self.assertTrue(wait_until(lambda: re.search(pattern, read(self.log)), 60),
                        f"{pattern!r} never in\n{read(self.log)}")

    def screenshot(self, name):
        path = os.path.join(ARGS.out, name)
        with open(path, "wb") as png:
            subprocess.run("xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng", shell=True,
                           env=self.env, stdout=png, check=True, timeout=60)
        self.assertGreater(os.path.getsize(path), 1000)

    def expect_held(self, text, screenshot):
        """The window shows what matches `text`, then the request for a key,
        and stays well past the one-second pause."""
        def asking():
            shown = self.screen()
            return shown if shown.endswith(PROMPT) else None
        shown = wait_until(asking, 60)
        self.assertIsNotNone(shown, f"the window shows:\n{self.screen()}\n"
                             f"the adapter saw:\n{read(self.log)[-600:]}")
        self.assertRegex(shown, "^" + text + re.escape(PROMPT) + "$")
        time.sleep(2.0)
        self.assertIsNone(self.proc.poll(), "the window closed without a key")
        self.assertEqual(self.screen(), shown)
        self.screenshot(screenshot)

    def test_window_stays_until_a_key_is_pressed(self):
        self.wait_for_log(AT_THE_PROMPT)
        self.key("y")
        self.expect_held(re.escape(VERSIONS + "Y\nErase OK.\n0 %\n26 %\n52 %\n78 %\nFirmWare update OK."),
                         "double_click_update_ok.png")
        self.key("space")
        self.assertEqual(self.proc.wait(timeout=15), 0)
        with open(os.path.join(self.folder, "scenario.txt.flash"), "rb") as f:
            self.assertEqual(f.read()[:len(PAYLOAD)], PAYLOAD)

    def test_key_that_stopped_programming_does_not_close_and_closing_the_window_ends_at_once(self):
        self.wait_for_log(AT_THE_PROMPT)
        self.key("y")
        self.wait_for_log(r"FT_Write n=512")
        self.key("x")
        self.expect_held(re.escape(VERSIONS + "Y\nErase OK.\n") +
                         r"(\d+ %\n)+Firmware update terminated by user\.", "double_click_stopped.png")
        self.assertTrue(read(self.log).rstrip().endswith("FT_Close -> 0"), read(self.log))
        asked = time.monotonic()
        send_close_request(self.display, self.window)
        # A close request the wait did not see would hold the program for the
        # event handler's ten seconds, or have it killed.
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.assertLess(time.monotonic() - asked, 5.0)


class NoWindowToSee(OnDisplay):
    """Started by a launcher in a console of its own that no one can see:
    the run ends as from a command line, without waiting for a key."""

    def test_hidden_or_absent_window_does_not_wait(self):
        for how in ("hidden", "nowindow"):
            with self.subTest(how):
                folder = tempfile.mkdtemp(prefix="pel-dc-")
                try:
                    for source, name in ((ARGS.exe, "pelupdate.exe"), (ARGS.dll, "FTD2XX.DLL"),
                                         (ARGS.tool, "console_key.exe")):
                        shutil.copy(source, os.path.join(folder, name))
                    # No update file: the shortest run, one that a window of
                    # its own would hold for a key.
                    out = subprocess.run(["wine", "console_key.exe", "--start", how, "pelupdate.exe"],
                                         cwd=folder, env=self.env, stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=120).stdout.decode()
                    self.assertEqual(out.replace("\r\n", "\n"), "ended 0\n")
                finally:
                    shutil.rmtree(folder, ignore_errors=True)

    def test_no_batch_question_where_no_one_sees_it(self):
        # Without --yes: a visible terminal is needed to ask on, and a hidden
        # console is none. The run refuses at once, the adapter untouched.
        for how in ("hidden", "nowindow"):
            with self.subTest(how):
                folder = tempfile.mkdtemp(prefix="pel-dc-")
                try:
                    for source, name in ((ARGS.station, "pelstation.exe"), (ARGS.dll, "FTD2XX.DLL"),
                                         (ARGS.tool, "console_key.exe")):
                        shutil.copy(source, os.path.join(folder, name))
                    with open(os.path.join(folder, "payload.bin"), "wb") as f:
                        f.write(PAYLOAD)
                    subprocess.run([ARGS.pelfwu, "pack", "payload.bin", "2.0", "-o", "fw.fwu"],
                                   cwd=folder, check=True, stdout=subprocess.DEVNULL)
                    with open(os.path.join(folder, "adapters.txt"), "w") as f:
                        f.write("PEL001 adapter.txt\n")
                    with open(os.path.join(folder, "adapter.txt"), "w") as f:
                        f.write("erase_ms 50\n")
                    env = dict(self.env, PELSIM_ADAPTERS=os.path.join(folder, "adapters.txt"))
                    out = subprocess.run(["wine", "console_key.exe", "--start", how,
                                          "pelstation.exe update fw.fwu --all"], cwd=folder, env=env,
                                         stdin=subprocess.DEVNULL, capture_output=True,
                                         timeout=120).stdout.decode()
                    self.assertEqual(out.replace("\r\n", "\n"), "ended 2\n")
                    self.assertEqual(read(os.path.join(folder, "adapter.txt.log")), "")
                finally:
                    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--exe", "--dll", "--tool", "--pelfwu", "--station", "--out"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    for key in ("exe", "dll", "tool", "pelfwu", "station", "out"):
        setattr(ARGS, key, os.path.abspath(getattr(ARGS, key)))
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    # A filter that matched nothing is no pass.
    sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)
