#!/usr/bin/env python3
"""Runs a command at the lowest processor priority, in a session of its own.

Linux shares the processors between sessions first (autogroups) and only
then by nice value within each: a niced job in the test command's session
still takes as much as each program under test, which the tests start in
sessions of their own. So the job gets a session of its own, whose share is
set to the lowest as well. Without autogroups the nice value alone holds.

Usage: lowest_priority.py COMMAND [ARG...]
"""
import os
import sys

try:
    os.setsid()
    with open("/proc/self/autogroup", "w") as f:
        f.write("19")
except OSError:
    pass
os.nice(19)
os.execvp(sys.argv[1], sys.argv[1:])
