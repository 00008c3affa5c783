"""Runs a command to its end and reads its wall time and peak RSS.

The peak comes from GNU time, not from this process's wait4(): a child forked
from Python keeps Python's own resident size as its peak through exec, which
hides the true peak of anything smaller than the interpreter (curl --version,
for one).
"""
import shutil
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"


def require_gnu_time():
    if not shutil.which(GNU_TIME):
        sys.exit("needs GNU time (Debian package time): scripts/install-deps")


def run_measured(argv, cwd, env=None):
    """Runs argv to its end; returns (wall seconds, peak RSS in KiB)."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".rss") as report:
        start = time.perf_counter()
        status = subprocess.call([GNU_TIME, "-q", "-f", "%M", "-o", report.name, *argv], cwd=cwd,
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        if status != 0:
            raise RuntimeError(f"{argv[0]} exited with {status}")
        return wall, int(report.read().split()[-1])
