#!/usr/bin/env python3
"""Prints how long pelstation takes for three devices side by side against
one alone, in one run: the real program against the simulated adapter
library (real clock, wire time, latency model), each device on its own
simulated adapter with the same scenario. The goal: a batch takes no longer
than its slowest device, a ratio near 1.0 (each device is its own process,
so the batch needs about three of the machine's processors' time slices).

Usage: bench/batch_bench.py BUILD_DIR [--blocks 64] [--rounds 3]
"""
import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time

SCENARIO = "erase_ms 200\nprogram_ms 5\n"


def batch(build, folder, serials):
    with open(os.path.join(folder, "adapters.txt"), "w") as f:
        for serial in serials:
            f.write(f"{serial} {serial}.txt\n")
            with open(os.path.join(folder, f"{serial}.txt"), "w") as s:
                s.write(SCENARIO)
    env = dict(os.environ, PELSIM_ADAPTERS=os.path.join(folder, "adapters.txt"),
               LD_LIBRARY_PATH=os.path.join(build, "sim"))
    start = time.monotonic()
    out = subprocess.run([os.path.join(build, "pelstation"), "update", "fw.fwu", "--all", "--yes",
                          "--json"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, check=True).stdout
    seconds = time.monotonic() - start
    records = [json.loads(line) for line in out.decode().splitlines()]
    assert [r["outcome"] for r in records] == ["Completed"] * len(serials), records
    return seconds, max(float(r["duration_s"]) for r in records)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--blocks", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    folder = tempfile.mkdtemp(prefix="pel-batch-bench-")
    try:
        with open(os.path.join(folder, "payload.bin"), "wb") as f:
            f.write(bytes(i * 7 & 0xFF for i in range(args.blocks * 512)))
        subprocess.run([os.path.join(build, "pelfwu"), "pack", "payload.bin", "2.0", "-o", "fw.fwu"],
                       cwd=folder, check=True, stdout=subprocess.DEVNULL)
        alone, three, slowest = [], [], []
        # Interleaved, so that a change in the machine's load touches both.
        for _ in range(args.rounds):
            alone.append(batch(build, folder, ["ONE"])[0])
            seconds, longest = batch(build, folder, ["PEL001", "PEL002", "PEL003"])
            three.append(seconds)
            slowest.append(longest)
        one, many = min(alone), min(three)
        print(f"{args.blocks} blocks a device, best of {args.rounds} rounds:")
        print(f"  one device alone:        {one:7.3f} s")
        print(f"  three side by side:      {many:7.3f} s  (slowest device {min(slowest):.3f} s)")
        print(f"  ratio three / one:       {many / one:7.3f}  (goal: about 1.0; 3.0 would be one after another)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
