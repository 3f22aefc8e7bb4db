#!/usr/bin/env python3
"""End-to-end runs of the real executables against the simulated adapter
library: pelupdate natively, with libftd2xx.so found through the loader's
path, and pelupdate.exe under Wine in a private prefix, with FTD2XX.DLL
beside it. Each runs in a pseudo-terminal with keys typed as a person would,
standard output going to a file for byte-exact checks. The machinery is
tests/support/e2e_harness.py's; the cases here are also run on the shipped
programs by tests/release/release_test.py.

Usage: e2e_test.py --pelfwu P --native EXE SIMDIR [--windows EXE DLL]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_harness as harness  # noqa: E402
import parallel_cases  # noqa: E402
from e2e_harness import (PAYLOAD, PROGRESS, VERSIONS, CommandShell, Native, UnderWine,  # noqa: E402
                         Windows, close_terminal, process_state, run, send, signal_pending,
                         wait_until)

ARGS = None
BLOCK_WIRE_S = 1026 * 10 / 115200  # one block's exchange on the wire
TEN_BLOCKS = bytes((i * 41 + 7) & 0xFF for i in range(10 * 512))


def setUpModule():
    # The command line's settings, read below when run as a script, are the
    # harness's.
    if ARGS is not None:
        harness.ARGS = ARGS


class Scenarios:
    """The cases each build must pass; mixed into one TestCase per build."""

    build = None

    def expect_output(self, r, text):
        self.assertEqual(r.out, text.replace("\n", self.build.line_end))
        self.assertEqual(r.status, 0)

    def expect_closed_then_paused(self, r):
        calls = r.calls()
        self.assertEqual(calls[-1][2], "FT_Close", r.transcript)
        # The closing pause follows the close.
        self.assertGreaterEqual(r.seconds, calls[-1][1] / 1000 + 1.0)

    def expect_flash(self, r):
        self.assertEqual(r.flash[:len(PAYLOAD)], PAYLOAD)
        self.assertEqual(r.flash[4 * 512:], b"\xff" * (len(r.flash) - 4 * 512))

    def test_complete_update(self):
        r = run(self.build, "erase_ms 300\nprogram_ms 5\n")
        self.expect_output(r, VERSIONS + "Y \n" + PROGRESS + "FirmWare update OK.")
        self.expect_closed_then_paused(r)
        self.expect_flash(r)
        self.assertEqual(sum(1 for c in r.calls() if c[2] == "FT_SetLatencyTimer" and c[3] == "2 -> 0"), 2)
        # reopen pause, erase, four blocks on the wire, closing pause
        self.assertGreaterEqual(r.seconds, 0.1 + 0.3 + 4 * BLOCK_WIRE_S + 1.0)
        self.assertLess(r.seconds, 20)

    def test_answer_n(self):
        r = run(self.build, keys="xN")
        self.expect_output(r, VERSIONS + "N \nExit.")
        self.expect_closed_then_paused(r)
        self.assertEqual(r.written("3ED107C562B49F28"), 0)  # never erased

    def test_missing_and_corrupt_update_file(self):
        for content, message in ((False, "Update-file not found."),
                                 (bytes([0x61, 0x62, 0x63, 0x01, 0x02, 0x7D, 0x61]), "Hex-file error.")):
            with self.subTest(message):
                r = run(self.build, file=content, keys="")
                self.expect_output(r, message)
                self.assertEqual(r.transcript, "")  # the adapter was never touched
                self.assertGreaterEqual(r.seconds, 1.0)

    def test_no_adapter_library(self):
        r = run(self.build, library=False, keys="")
        self.expect_output(r, "Data exchange error.")
        self.assertGreaterEqual(r.seconds, 1.0)

    def test_adapter_fails_to_open(self):
        r = run(self.build, "no_device\n", keys="")
        self.expect_output(r, "Data exchange error.")
        self.assertEqual([c[2] for c in r.calls()], ["FT_Open"])

    def test_key_press_during_programming(self):
        r = run(self.build, "program_ms 100\n", keys=[(None, "y"), (r"FT_Write n=512", "q")])
        self.assertTrue(r.out.endswith("Firmware update terminated by user."), r.out)
        self.assertIn("Y " + self.build.line_end + "Erase OK.", r.out)
        self.expect_closed_then_paused(r)
        self.assertLess(r.written("01"), 4)

    def test_rejected_block_is_resent(self):
        r = run(self.build, "reject 1 1\n")
        self.expect_output(r, VERSIONS + "Y \n" + PROGRESS + "FirmWare update OK.")
        self.assertEqual(r.written("01"), 5)
        self.expect_flash(r)

    def test_twentieth_rejection(self):
        r = run(self.build, "reject 2 20\nprogram_ms 1\n")
        self.expect_output(r, VERSIONS + "Y \nErase OK.\n0 %\n26 %\nData exchange error.")
        self.assertEqual(r.written("01"), 22)
        self.expect_closed_then_paused(r)

    def test_echo_corrupted_in_transit(self):
        r = run(self.build, "echo_corrupt 1 77\n")
        self.expect_output(r, VERSIONS + "Y \n" + PROGRESS + "FirmWare update OK.")
        self.assertEqual(r.written("FF"), 1)
        self.expect_flash(r)

    def test_adapter_unplugged_mid_update(self):
        # Handshake, query and erase command are 18 bytes; pulled out inside block 2.
        r = run(self.build, f"unplug_at_byte {18 + 2 * 513 + 300}\n")
        self.expect_output(r, VERSIONS + "Y \nErase OK.\n0 %\n26 %\nData exchange error.")
        self.expect_closed_then_paused(r)
        self.assertIn("-> 4", r.calls()[-2][3])
        # An unplugged adapter fails at once: the poll spins to its deadline.
        self.assertGreaterEqual(r.calls()[-1][0] - r.calls()[0][0], 1000)


# When an interruption comes: while the bootloader is being entered, at the
# prompt, or during programming (the first block on its way).
MOMENTS = {
    "before the prompt": r"FT_Write n=6",
    "at the prompt": r"FT_Write n=4 .*\n.*FT_Read n=4 .* moved=4",
    "during programming": r"FT_Write n=512",
}


class NativeInterruptions(unittest.TestCase):
    """Ctrl+C, Ctrl+Z and Ctrl+\\ are key presses; SIGTERM, SIGHUP and a closed
    terminal ask the run to end; an ignored SIGHUP stays ignored; a stop and
    continue from outside, and an output pipe that breaks, change nothing.
    Whatever comes, the run ends with one closing message, the link closed,
    whole blocks in the flash, the terminal as it was and nothing left in
    its input."""

    build = Native()
    SCENARIO = "erase_ms 300\nprogram_ms 100\n"

    def expect_whole_blocks(self, r, payload=PAYLOAD):
        # Each block's payload bytes: all written or all still erased.
        spans = [(k * 512, min((k + 1) * 512, len(payload))) for k in range((len(payload) + 511) // 512)]
        written = [r.flash[a:b] == payload[a:b] for a, b in spans]
        erased = [r.flash[a:b] == b"\xff" * (b - a) for a, b in spans]
        self.assertTrue(all(w or e for w, e in zip(written, erased)), "a block was cut off")
        self.assertEqual(written, sorted(written, reverse=True), "blocks out of order")
        return sum(written)

    def expect_clean_end(self, r, terminal_kept=True):
        self.assertEqual(r.status, 0)
        self.assertEqual(r.calls()[-1][2], "FT_Close", r.transcript)
        if terminal_kept:
            iflag, lflag = r.terminal[0], r.terminal[3]
            on = termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN
            self.assertEqual(lflag & on, on)
            self.assertEqual(iflag & termios.IXON, termios.IXON)
            self.assertEqual(r.pending, 0, "keys were left for the shell")

    def test_interruptions(self):
        # (what, action, ends the run, terminal kept)
        kinds = [
            ("Ctrl+C", "\x03", False, True),
            ("Ctrl+Z", "\x1a", False, True),
            ("Ctrl+\\", "\x1c", False, True),
            ("SIGTERM", send(signal.SIGTERM), True, True),
            ("SIGHUP", send(signal.SIGHUP), True, True),
            ("terminal closed", close_terminal, True, False),
        ]
        cases = [(k, m) for k in kinds for m in MOMENTS]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda c: self.interrupt(c[0][1], c[1]), cases))
        for ((what, _, ends, kept), moment), r in zip(cases, runs):
            with self.subTest(what, moment=moment):
                programming = moment == "during programming"
                if programming:
                    self.assertTrue(r.out.endswith("Firmware update terminated by user."), r.out)
                    self.assertLess(self.expect_whole_blocks(r), 4)
                elif ends:
                    # No answer can come: the run ends at the prompt, nothing erased.
                    self.assertEqual(r.out, VERSIONS + "Exit.")
                else:
                    # A key for the prompt, ignored there; the N typed after it answers.
                    self.assertEqual(r.out, VERSIONS + "N \nExit.")
                if not programming:
                    self.assertEqual(r.written("3ED107C562B49F28"), 0)
                self.expect_clean_end(r, kept)

    def interrupt(self, action, moment):
        steps = [(MOMENTS[moment], action)]
        if moment == "during programming":
            steps.insert(0, (None, "y"))
        elif not callable(action):
            steps.append((None, "N"))
        return run(self.build, self.SCENARIO, keys=steps)

    def test_ignored_hangup_stays_ignored(self):
        # Started under nohup: neither the signal nor the closed terminal
        # stops the update, at the prompt or during programming.
        cases = [("SIGHUP at the prompt", [(MOMENTS["at the prompt"], send(signal.SIGHUP)),
                                           (None, "y")], True),
                 ("SIGHUP during programming",
                  [(None, "y"), (MOMENTS["during programming"], send(signal.SIGHUP))], True),
                 ("terminal closed during programming",
                  [(None, "y"), (MOMENTS["during programming"], close_terminal)], False)]
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            runs = list(pool.map(lambda c: run(self.build, self.SCENARIO, keys=c[1],
                                               ignore_hup=True), cases))
        for (what, _, kept), r in zip(cases, runs):
            with self.subTest(what):
                self.assertEqual(r.out, VERSIONS + "Y \n" + PROGRESS + "FirmWare update OK.")
                self.assertEqual(self.expect_whole_blocks(r), 4)
                self.expect_clean_end(r, kept)

    def test_keys_after_the_answer_never_reach_the_shell(self):
        # The Enter typed after Y is a key press: programming stops after the
        # first block, and the Enter is not left for the shell.
        r = run(self.build, self.SCENARIO, keys="y\r")
        self.assertEqual(r.out, VERSIONS + "Y \nErase OK.\n0 %\nFirmware update terminated by user.")
        self.assertEqual(self.expect_whole_blocks(r), 1)
        self.expect_clean_end(r)

    def test_stopped_and_continued_from_outside(self):
        # kill -TSTP or kill -STOP during programming, then continued in the
        # terminal's foreground (as fg does). While stopped the shell has its
        # settings: the program gives them back on SIGTSTP; SIGSTOP cannot be
        # caught, so the test does what the shell does when its job stops.
        # Continued, the program is in single-key mode again: it completes,
        # or a key typed after the continue stops it after the block. Without
        # a shell (a process group whose parent is in another session) the
        # kernel drops SIGTSTP's stop, and no SIGCONT ever comes.
        cases = [(name, sig, True, key) for name, sig in (("SIGTSTP", signal.SIGTSTP),
                                                          ("SIGSTOP", signal.SIGSTOP))
                 for key in ("", "q")]
        cases.append(("SIGTSTP without a shell", signal.SIGTSTP, False, "q"))
        seen = {}

        def stop_and_continue(name, sig, shell, key):
            def step(terminal):
                pid = terminal.program_pid()
                os.kill(pid, sig)
                if shell:
                    stopped = wait_until(lambda: process_state(pid) == "T", 10)
                else:
                    wait_until(lambda: not signal_pending(pid, sig), 10)
                    stopped = process_state(pid) == "T"
                lflag = termios.tcgetattr(terminal.master)[3]
                if sig == signal.SIGSTOP:
                    termios.tcsetattr(terminal.master, termios.TCSANOW, terminal.shell_settings)
                if shell:
                    os.kill(pid, signal.SIGCONT)
                single_key = wait_until(
                    lambda: not termios.tcgetattr(terminal.master)[3] & termios.ICANON, 5)
                if key:
                    os.write(terminal.master, key.encode())
                seen[name, key] = (stopped, lflag, single_key)
            return step

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = list(pool.map(lambda c: run(
                self.build, self.SCENARIO, job_shell=c[2],
                keys=[(None, "y"), (MOMENTS["during programming"], stop_and_continue(*c))]), cases))
        shell_mode = termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN
        for (name, sig, shell, key), r in zip(cases, runs):
            with self.subTest(name, key=key):
                stopped, lflag, single_key = seen[name, key]
                self.assertEqual(stopped, shell, "stopped" if stopped else "not stopped")
                if shell and sig == signal.SIGTSTP:
                    self.assertEqual(lflag & shell_mode, shell_mode, "the shell's settings were not back")
                self.assertTrue(single_key, "not in single-key mode after continuing")
                if key:
                    self.assertTrue(r.out.endswith("Firmware update terminated by user."), r.out)
                    self.assertLess(self.expect_whole_blocks(r), 4)
                else:
                    self.assertEqual(r.out, VERSIONS + "Y \n" + PROGRESS + "FirmWare update OK.")
                    self.assertEqual(self.expect_whole_blocks(r), 4)
                self.expect_clean_end(r)

    def test_output_pipe_whose_reader_exits(self):
        # pelupdate | tee run.log, and tee ends during programming: the text
        # is lost, but the run completes with the link closed last and exits
        # normally, not killed by the broken pipe.
        def end_reader(terminal):
            terminal.reader.kill()
            terminal.reader.wait()

        r = run(self.build, self.SCENARIO, output_pipe=True,
                keys=[(None, "y"), (MOMENTS["during programming"], end_reader)])
        self.assertEqual(r.out, "")  # all of it was written after the reader had gone
        self.assertEqual(self.expect_whole_blocks(r), 4)
        self.expect_clean_end(r)

    def test_update_file_that_is_no_regular_file(self):
        # A FIFO nobody writes to, and a device node: refused at once.
        for what, make in (("FIFO", os.mkfifo),
                           ("device", lambda path: os.symlink("/dev/zero", path))):
            with self.subTest(what):
                folder = tempfile.mkdtemp(prefix="pel-e2e-")
                try:
                    make(os.path.join(folder, "PelBoot_VQ.fwu"))
                    self.build.prepare(folder)
                    proc = subprocess.run(self.build.command(folder), cwd=folder, capture_output=True,
                                          stdin=subprocess.DEVNULL, timeout=20,
                                          env=self.build.env(folder))
                    self.assertEqual(proc.stdout, b"Update-file not found.")
                    self.assertEqual(proc.returncode, 0)
                finally:
                    shutil.rmtree(folder, ignore_errors=True)


class WindowsInterruptions(UnderWine, unittest.TestCase):
    """Ctrl+C under Wine: its console host turns the key into a console
    event, which the program counts as a key press. A closed window, a
    logoff and a shutdown, which Wine 8 never gives a program (closing its
    console ends the program without a word), are given as Windows gives
    them, by console_event.exe. (Ctrl+Break cannot be given at all.)"""

    build = Windows()
    # Slow blocks for the tools that act from outside: the key or the event
    # comes while the first block is under way, well before the last (a
    # tool takes a while to start under Wine).
    SLOW_BLOCKS = "erase_ms 300\nprogram_ms 600\n"

    def console_key_tool(self):
        """The Windows build's console tool (it always makes it: missing, the
        build is broken), beside the program under test or as given."""
        tool = getattr(harness.ARGS, "console_key", None) or os.path.join(
            os.path.dirname(harness.ARGS.windows[0]), "tests", "windows", "console_key.exe")
        self.assertTrue(os.path.exists(tool), f"no {tool}: the Windows build did not make it")
        return tool

    def console_key(self, *args):
        """Runs the console tool of the Windows build in the program's Wine
        prefix; returns its output."""
        tool = self.console_key_tool()
        return lambda terminal: self.modes.append(subprocess.run(
            ["wine", tool, *args], env=terminal.build.env(terminal.folder), stdin=subprocess.DEVNULL,
            capture_output=True, timeout=60).stdout.decode())

    def test_ctrl_c_as_a_key_record(self):
        # Ctrl+C as the console keyboard records it: with processed input
        # off it is the key code 3, which the prompt ignores and which stops
        # programming after the current block.
        self.modes = []
        inject = self.console_key("pelupdate.exe")
        end = self.build.line_end
        # Blocks slow enough that the tool, a Wine program of its own that
        # takes a second or more to start on a busy machine, lands mid-update.
        r = run(self.build, self.SLOW_BLOCKS,
                keys=[(MOMENTS["at the prompt"], inject), (MOMENTS["at the prompt"], lambda t: time.sleep(0.5)),
                      (MOMENTS["at the prompt"], "y"), (MOMENTS["during programming"], inject)])
        self.assertTrue(r.out.startswith((VERSIONS + "Y \nErase OK.\n0 %\n").replace("\n", end)), r.out)
        self.assertTrue(r.out.endswith("Firmware update terminated by user."), r.out)
        self.assertLess(r.written("01"), 4)
        self.assertEqual(r.calls()[-1][2], "FT_Close", r.transcript)
        self.assertEqual(len(self.modes), 2, self.modes)
        for report in self.modes:
            mode = int(re.search(r"mode 0x([0-9a-f]+)", report).group(1), 16)
            self.assertEqual(mode & 0x1, 0, report)  # ENABLE_PROCESSED_INPUT off for the run

    def test_window_closed_logoff_and_shutdown_during_programming(self):
        # As Windows gives them: console_event.exe has the system start a
        # thread in the program at kernelbase's CtrlRoutine with the event,
        # and ends the program once that thread has ended (its handler
        # returned) or after the system's 5 s. The handler must hold the
        # program until the block under way is done and the link closed: the
        # program ends itself.
        tool = os.path.join(os.path.dirname(self.console_key_tool()), "console_event.exe")
        self.assertTrue(os.path.exists(tool), f"no {tool}: the Windows build did not make it")
        end = self.build.line_end
        # One at a time: the tool finds the program by its name.
        for event in ("close", "logoff", "shutdown"):
            with self.subTest(event):
                reports = []

                def give(terminal):
                    reports.append(subprocess.run(
                        ["wine", tool, event, "pelupdate.exe"], env=terminal.build.env(terminal.folder),
                        stdin=subprocess.DEVNULL, capture_output=True, timeout=60).stdout.decode())

                # Ten blocks: the tool takes two seconds or more to start on
                # a busy machine, and its event must land before the last.
                r = run(self.build, self.SLOW_BLOCKS, payload=TEN_BLOCKS,
                        keys=[(None, "y"), (MOMENTS["during programming"], give)])
                self.assertTrue(r.out.startswith((VERSIONS + "Y \nErase OK.\n0 %\n").replace("\n", end)),
                                repr(r.out))
                self.assertTrue(r.out.endswith("Firmware update terminated by user."), repr(r.out))
                self.assertNotIn("FirmWare update OK.", r.out)
                # The block under way was sent whole, echoed and confirmed;
                # none after it, and the link closed last.
                blocks = NativeInterruptions.expect_whole_blocks(self, r, TEN_BLOCKS)
                self.assertGreaterEqual(blocks, 1)
                self.assertLess(blocks, 10)
                sent = sum(1 for c in r.calls() if c[2] == "FT_Write" and c[3].startswith("n=512 "))
                self.assertEqual((sent, r.written("01")), (blocks, blocks), r.transcript)
                self.assertEqual(r.calls()[-1][2], "FT_Close", r.transcript)
                # The only process of its console, it ended by itself while
                # its handler held it, with its usual status.
                self.assertRegex(reports[0] if reports else "", r"^pelupdate\.exe \d+ ended itself 0\n$")
                self.assertEqual(r.status, 0)

    def test_console_comes_back_to_the_shell(self):
        # The console outlives the program when a command shell started it:
        # the shell finds its input mode as it was, and the Enter typed after
        # Y (which stopped programming) is not left for it.
        shell = CommandShell(self.build, self.console_key_tool())
        r = run(shell, NativeInterruptions.SCENARIO, keys="y\r")
        end = self.build.line_end
        self.assertTrue(r.out.startswith(
            (VERSIONS + "Y \nErase OK.\n0 %\nFirmware update terminated by user.").replace("\n", end)), r.out)
        report = re.search(r"mode 0x([0-9a-f]+) waiting (\d+)$", r.out)
        self.assertIsNotNone(report, r.out)
        self.assertEqual(int(report.group(1), 16) & 0x1, 0x1)  # processed input on again
        self.assertEqual(int(report.group(2)), 0)

    def test_ctrl_c(self):
        end = self.build.line_end
        cases = [
            # Taken by the prompt and ignored there; the N typed after it answers.
            ("before the prompt", [(MOMENTS["before the prompt"], "\x03"), (MOMENTS["at the prompt"], "N")],
             VERSIONS + "N \nExit."),
            ("at the prompt", [(MOMENTS["at the prompt"], "\x03"), (MOMENTS["at the prompt"], "N")],
             VERSIONS + "N \nExit."),
            ("during programming", [(None, "y"), (MOMENTS["during programming"], "\x03")], None),
        ]
        for what, steps, expected in cases:
            with self.subTest(what):
                r = run(self.build, NativeInterruptions.SCENARIO, keys=steps)
                if expected is None:
                    self.assertTrue(r.out.endswith("Firmware update terminated by user."), r.out)
                    self.assertIn("Y " + end + "Erase OK.", r.out)
                else:
                    self.assertEqual(r.out, expected.replace("\n", end))
                self.assertEqual(r.status, 0)
                self.assertEqual(r.calls()[-1][2], "FT_Close", r.transcript)


class NativeEndToEnd(Scenarios, unittest.TestCase):
    build = Native()


class WindowsEndToEnd(UnderWine, Scenarios, unittest.TestCase):
    build = Windows()

    def test_two_runs_at_once(self):
        # One adapter for both (the simulated library takes turns across
        # processes as FTDI's driver does), whose close takes a while: the
        # second run starts as the first lets go of the adapter after the
        # handshake, and must not take it before the first reopens it. (The
        # 3 s close leaves Wine time to start the second program inside
        # that pause; without the claim it then heard a second handshake.)
        shared = tempfile.mkdtemp(prefix="pel-e2e-shared-")
        adapter = os.path.join(shared, "adapter")
        scenario = f"shared_adapter {adapter}\nclose_ms 3000\n"
        second = []

        def start_second(terminal):
            thread = threading.Thread(target=lambda: second.append(
                run(self.build, scenario, keys=[(r"", "y")])))
            thread.start()
            second.append(thread)

        try:
            first = run(self.build, scenario, keys=[(r"FT_Close", start_second), (None, "y")])
            second[0].join(timeout=120)
        finally:
            shutil.rmtree(shared, ignore_errors=True)
        self.assertEqual(len(second), 2, "the second run never ended")
        second = second[1]
        handshake = "5A5A6300E6DA"
        outs = sorted([first.out, second.out], key=lambda out: out != "Data exchange error.")
        self.assertEqual(outs[0], "Data exchange error.", outs)
        self.assertEqual(outs[1], (VERSIONS + "Y \n" + PROGRESS + "FirmWare update OK.").replace(
            "\n", self.build.line_end))
        # The device heard one handshake: the run that ended never reached it.
        self.assertEqual(first.written(handshake) + second.written(handshake), 1,
                         first.transcript + "--\n" + second.transcript)
        self.expect_flash(first if first.out.endswith("OK.") else second)
        self.assertEqual((first.status, second.status), (0, 0))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--pelfwu", required=True)
    parser.add_argument("--native", nargs=2, required=True)
    parser.add_argument("--windows", nargs=2)
    ARGS, rest = parser.parse_known_args()
    ARGS.pelfwu = os.path.abspath(ARGS.pelfwu)
    ARGS.native = [os.path.abspath(p) for p in ARGS.native]
    if ARGS.windows:
        ARGS.windows = [os.path.abspath(p) for p in ARGS.windows]
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = loader.loadTestsFromNames(rest, module) if rest else loader.loadTestsFromModule(module)
    # The cases side by side; the workers are this script with its options.
    worker_argv = [sys.argv[0], "--pelfwu", ARGS.pelfwu, "--native", *ARGS.native,
                   *(["--windows", *ARGS.windows] if ARGS.windows else [])]
    sys.exit(0 if parallel_cases.run(suite, module, worker_argv) else 1)
