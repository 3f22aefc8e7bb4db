"""Runs a unittest suite's cases in several processes at once.

The end-to-end cases spend their time waiting (on a simulated device's
pace, on Wine, on a silence limit), so side by side they take a fraction of
the time one after another does. Each worker is the same test script again,
started with PEL_CASES_WORKER set: it takes case names on its standard input,
one at a time, and says after each whether it passed. Whatever a worker sets
up once for its process (a Wine prefix) serves every case it is given, and
no two workers share it: two programs under one wineserver would meet in its
named objects as two programs on one machine do.

A run of no case fails, as does a worker that ends before its cases are done.
"""
import os
import queue
import subprocess
import sys
import threading
import unittest

WORKER = "PEL_CASES_WORKER"
DONE = "@@pel-case-done "


def case_names(suite):
    names = []
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            names += case_names(test)
        else:
            # "module.Class.method": the class and method, found again in the
            # worker by name.
            names.append(test.id().split(".", 1)[1])
    return names


def workers_wanted():
    return max(1, int(os.environ.get("PEL_CASES_JOBS", "3")))


def serve(module):
    """The worker's side: runs each named case of `module` as it comes."""
    loader = unittest.TestLoader()
    for line in sys.stdin:
        name = line.strip()
        if not name:
            continue
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(
            loader.loadTestsFromName(name, module))
        passed = result.wasSuccessful() and result.testsRun == 1
        sys.stdout.write(f"{DONE}{'ok' if passed else 'failed'} {name}\n")
        sys.stdout.flush()


def run(suite, module, argv):
    """Runs `suite`, whose cases are in `module`, and returns whether every
    case ran and passed. `argv`: the script and its options without class
    names, to start the workers with."""
    if os.environ.get(WORKER):
        serve(module)
        return True
    names = case_names(suite)
    if not names:
        print("no test ran", file=sys.stderr)
        return False
    jobs = min(workers_wanted(), len(names))
    if jobs == 1:
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return result.wasSuccessful() and result.testsRun == len(names)

    todo = queue.Queue()
    for name in names:
        todo.put(name)
    outcomes = {}
    lock = threading.Lock()

    def work():
        worker = subprocess.Popen([sys.executable, *argv], env=dict(os.environ, **{WORKER: "1"}),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, errors="replace")
        while True:
            try:
                name = todo.get_nowait()
            except queue.Empty:
                break
            worker.stdin.write(name + "\n")
            worker.stdin.flush()
            lines = []
            for line in worker.stdout:
                if line.startswith(DONE):
                    outcomes[name] = line[len(DONE):].split(" ", 1)[0] == "ok"
                    break
                lines.append(line)
            with lock:
                sys.stdout.write("".join(lines))
                sys.stdout.flush()
            if name not in outcomes:
                with lock:
                    print(f"the worker ended during {name}", file=sys.stderr)
                break
        worker.stdin.close()
        rest = worker.stdout.read()
        worker.wait()
        if rest.strip():
            with lock:
                sys.stdout.write(rest)

    threads = [threading.Thread(target=work) for _ in range(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    failed = [name for name in names if not outcomes.get(name)]
    print(f"\n{len(names) - len(failed)} of {len(names)} cases passed, {jobs} at a time")
    for name in failed:
        print(f"FAILED or not run: {name}")
    return not failed
