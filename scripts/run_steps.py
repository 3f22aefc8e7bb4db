#!/usr/bin/env python3
"""Runs the test command's steps (scripts/steps.py) and keeps the two
processors busy: the steps start in the table's order, each once the steps it
needs and comes after are done; a step beside the next ones runs on while
they start, at the lowest priority when it computes. Each step writes its log
into build-logs/STEP.log; a failed step's log is shown whole and the command
exits non-zero. Each step's heading shows the time since the start, and the
headings and the step times at the end are written into
build-logs/step-times.txt.

scripts/test.sh installs the packages first and runs this; run it alone only
where they are installed.
"""
import argparse
import os
import shlex
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from steps import PRELUDE, STEPS, VARIABLES, WAIT  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
START = float(os.environ.get("PEL_TEST_START") or time.time())
LOGS = os.path.join(ROOT, VARIABLES["logs"])
TIMES = os.path.join(LOGS, "step-times.txt")


def clock(seconds):
    seconds = int(seconds)
    return f"{seconds // 60}m{seconds % 60:02d}s"


def heading(text):
    line = f"== [{clock(time.time() - START)}] {text}"
    print(line, flush=True)
    with open(TIMES, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def lowest_priority():
    # Linux shares the processors between sessions first (autogroups) and only
    # then by nice value within each: a niced job in the command's session
    # still takes as much as each program under test, which the tests start in
    # sessions of their own. So the job gets a session of its own, whose share
    # is set to the lowest as well. Without autogroups the nice value holds.
    os.setsid()
    try:
        with open("/proc/self/autogroup", "w") as f:
            f.write("19")
    except OSError:
        pass
    os.nice(19)


def own_group():
    # A group of its own, so that a step still running when the command ends
    # ends with it; in the command's session, sharing its processors.
    os.setpgid(0, 0)


class Runner:
    def __init__(self, chosen):
        self.chosen = chosen
        self.done = set(s.name for s in STEPS if s.name not in chosen)
        self.running = {}  # pid -> (step, log name, started)
        self.times = {}
        self.env = dict(os.environ, root=ROOT, jobs=str(os.cpu_count() or 1))
        for name, path in VARIABLES.items():
            self.env[name] = os.path.join(ROOT, path)

    def start(self, step, log_name, args=(), echo=False):
        log = os.path.join(LOGS, log_name + ".log")
        prefn = lowest_priority if step.beside and step.kind != WAIT else own_group
        out = open(log, "w", encoding="utf-8")
        proc = subprocess.Popen(
            ["bash", "-c", PRELUDE + step.command, step.name, *args], cwd=ROOT, env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE if echo else out,
            stderr=subprocess.STDOUT, preexec_fn=prefn)
        if echo:
            # A step the command waits for shows its output as it comes, and
            # keeps it in its log.
            def copy():
                for line in iter(proc.stdout.readline, b""):
                    sys.stdout.buffer.write(line)
                    sys.stdout.flush()
                    out.buffer.write(line)
                    out.flush()
            thread = threading.Thread(target=copy)
            thread.start()
            proc.copier = thread
        proc.out = out
        self.running[proc.pid] = (step, log_name, proc)
        return proc

    def reap(self):
        """Waits for one job; returns its step, log name and exit code."""
        pid, status = os.wait()
        step, log_name, proc = self.running.pop(pid)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if getattr(proc, "copier", None):
            proc.copier.join()
        proc.out.close()
        return step, log_name, os.waitstatus_to_exitcode(status)

    def fail(self, step, log_name, shown):
        if not shown:
            with open(os.path.join(LOGS, log_name + ".log"), encoding="utf-8", errors="replace") as f:
                sys.stdout.write(f.read())
        print(f"{step.name} failed (its log: {VARIABLES['logs']}/{log_name}.log)", file=sys.stderr,
              flush=True)
        self.stop()
        sys.exit(1)

    def finished(self, step, log_name, code):
        if code != 0:
            self.fail(step, log_name, shown=not step.beside)
        self.times[step.name] = (self.times[step.name][0], time.time())
        self.done.add(step.name)
        if step.beside:
            heading(f"{step.name}: done")
            if step.summary:
                subprocess.run(["bash", "-c", step.summary], env=dict(
                    self.env, log=os.path.join(LOGS, log_name + ".log")), cwd=ROOT)

    def wait_for(self, names):
        while not all(n in self.done for n in names):
            self.finished(*self.reap())

    def stop(self):
        for pid in self.running:
            try:
                os.killpg(pid, signal.SIGTERM)
            except OSError:
                pass

    def run_step(self, step):
        self.wait_for(step.needs + step.after)
        self.times[step.name] = (time.time(), None)
        if step.beside:
            heading(f"beside the next steps: {step.name}: {step.heading}")
            self.start(step, step.name)
        elif step.parts:
            self.run_parts(step)
        else:
            heading(f"{step.name}: {step.heading}")
            self.start(step, step.name, echo=True)
            self.wait_for([step.name])

    def run_parts(self, step):
        listing = subprocess.run(["bash", "-c", PRELUDE + step.parts], cwd=ROOT, env=self.env,
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
        parts = [line.split() for line in listing.splitlines() if line.strip()]
        heading(f"{step.name}: {step.heading}: " + " ".join(f"[{' '.join(p)}]" for p in parts))
        if not parts:
            print(f"{step.name}: no part to run", file=sys.stderr)
            self.stop()
            sys.exit(1)
        waiting, failed, mine = list(parts), [], set()
        names = {}
        while waiting or mine:
            while waiting and len(mine) < step.at_once:
                words = waiting.pop(0)
                proc = self.start(step, step.name + "-" + "-".join(words), args=words)
                mine.add(proc.pid)
                names[proc.pid] = words
            pid, status = os.wait()
            entry = self.running.pop(pid)
            code = entry[2].returncode = os.waitstatus_to_exitcode(status)
            if getattr(entry[2], "copier", None):
                entry[2].copier.join()
            entry[2].out.close()
            if pid in mine:
                mine.discard(pid)
                if code != 0:
                    failed.append(entry[1])
            else:
                self.finished(*entry[:2], code)
        for words in parts:
            log_name = step.name + "-" + "-".join(words)
            print(f"-- {log_name}:", flush=True)
            with open(os.path.join(LOGS, log_name + ".log"), encoding="utf-8", errors="replace") as f:
                sys.stdout.write(f.read())
        if failed:
            print(f"{step.name} failed: {' '.join(failed)}", file=sys.stderr, flush=True)
            self.stop()
            sys.exit(1)
        self.times[step.name] = (self.times[step.name][0], time.time())
        self.done.add(step.name)

    def run(self):
        try:
            for step in STEPS:
                if step.name in self.chosen:
                    self.run_step(step)
            self.wait_for(self.chosen)
        except BaseException:
            self.stop()
            raise
        total = time.time() - START
        heading(f"done: {int(total) // 60} min {int(total) % 60} s in all")
        lines = ["step times (started, took):"]
        for step in STEPS:
            if step.name in self.times:
                began, ended = self.times[step.name]
                lines.append(f"  {clock(began - START):>7} {clock(ended - began):>7}  {step.name}")
        print("\n".join(lines), flush=True)
        with open(TIMES, "a", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(
        description="Builds everything and runs every test, in the steps of scripts/steps.py.",
        epilog="With --only or --from, the steps the chosen ones need are taken as already done: "
               "their outputs (the build folders, build-release/) are those an earlier run left; "
               "their logs are kept, and the step times are added to build-logs/step-times.txt.")
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--list", action="store_true", help="list the steps, in order, and exit")
    choice.add_argument("--only", metavar="STEP", action="append",
                        help="run this step alone (may be given more than once)")
    choice.add_argument("--from", dest="start", metavar="STEP",
                        help="run this step and every step listed after it")
    parser.add_argument("--dry-run", action="store_true",
                        help="print the steps that would run, in order, with their commands")
    args = parser.parse_args()
    names = [s.name for s in STEPS]
    # A step waits only for steps started before it: a later one would never
    # start.
    for i, s in enumerate(STEPS):
        for need in s.needs + s.after:
            if need not in names[:i]:
                sys.exit(f"scripts/steps.py: {s.name} needs {need}, which is not a step listed before it")
    for name in (args.only or []) + ([args.start] if args.start else []):
        if name not in names:
            parser.error(f"no step {name}; --list lists them")
    if args.only:
        chosen = [n for n in names if n in args.only]
    elif args.start:
        chosen = names[names.index(args.start):]
    else:
        chosen = names
    if args.list:
        for s in STEPS:
            how = s.kind + (", beside" if s.beside else "")
            waits = ", ".join(s.needs + tuple(f"after {a}" for a in s.after)) or "-"
            print(f"{s.name:16} {how:16} needs: {waits}\n{'':16} {s.heading}")
        return
    if args.dry_run:
        for s in STEPS:
            if s.name not in chosen:
                continue
            print(f"== {s.name} ({s.kind}{', beside' if s.beside else ''}; needs: "
                  f"{', '.join(s.needs + s.after) or '-'})")
            if s.parts:
                print(f"# for each line of: {s.parts}; {s.at_once} at a time")
            print(s.command.strip())
        print("== variables: " + " ".join(f"{k}={shlex.quote(v)}" for k, v in VARIABLES.items()))
        return
    if args.only or args.start:
        os.makedirs(LOGS, exist_ok=True)
        for s in STEPS:
            if s.name in chosen:
                for f in os.listdir(LOGS):
                    if f == s.name + ".log" or (s.parts and f.startswith(s.name + "-")):
                        os.remove(os.path.join(LOGS, f))
    else:
        subprocess.run(["rm", "-rf", LOGS], check=True)
        os.makedirs(LOGS)
    # The release is built to the same bytes from the same commit.
    os.environ.setdefault("SOURCE_DATE_EPOCH", subprocess.run(
        ["git", "log", "-1", "--format=%ct"], cwd=ROOT, stdout=subprocess.PIPE, text=True,
        check=True).stdout.strip())
    # Ended from outside (a CI's time limit): the steps still running end too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(128 + signal.SIGHUP))
    Runner(chosen).run()


if __name__ == "__main__":
    main()
