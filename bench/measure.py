#!/usr/bin/env python3
"""One timed run of a program, for the benchmark scripts.

Usage: measure.py SCRATCH_FILE PROGRAM [ARG...]
Prints "user_seconds system_seconds wall_seconds peak_rss_kb": the CPU times
are the wait4 figures of the program (all its threads), the wall time from
start to end. With a scratch file the program runs under GNU time, whose %M
is its peak resident set (GNU time forks it from its own small process; a
child forked straight from python would inherit python's peak), and the
CPU times are those of GNU time and the program together; with "-" the
program is forked straight from here (CPU times of its own, which matter for
runs of a few milliseconds) and the peak is given as 0. The program's output
is thrown away; a status other than 0 ends the script with a message.
"""
import os
import subprocess
import sys
import time

scratch = sys.argv[1]
command = sys.argv[2:]
if scratch != "-":
    command = ["/usr/bin/time", "-f", "%M", "-o", scratch] + command
devnull = open(os.devnull, "wb")
start = time.monotonic()
p = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=devnull, stderr=devnull)
_, status, ru = os.wait4(p.pid, 0)
wall = time.monotonic() - start
if status != 0:
    sys.exit("failed: " + " ".join(sys.argv[2:]))
rss = open(scratch).read().split()[-1] if scratch != "-" else "0"
print("%.6f %.6f %.6f %s" % (ru.ru_utime, ru.ru_stime, wall, rss))
