#!/usr/bin/python3
"""Prints the status page's size and the time it takes to write it.

For 100 and 1,000 made-up targets with 90 days of history (an outage day in
fifteen per target, and a check every minute over the last day), and for
1,000 whose every day has an outage, build/status_page_bench writes
index.html and status.json; the time of one write is the median difference
between a run with 11 writes and one with 1, divided by 10, so that making up
the history does not count.

Usage: bench/status_page.py [path/to/status_page_bench]   (default build/status_page_bench)
"""
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BINARY = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "status_page_bench")
RUNS = 5


def wall(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def one_write_ms(targets, directory, worst):
    extra = ["worst"] if worst else []
    differences = []
    for _ in range(RUNS):
        many = wall([str(BINARY), str(targets), directory, "11", *extra])
        one = wall([str(BINARY), str(targets), directory, "1", *extra])
        differences.append((many - one) / 10 * 1000)
    return statistics.median(differences)


def main():
    with tempfile.TemporaryDirectory() as directory:
        for targets, worst in ((100, False), (1000, False), (1000, True)):
            sizes = subprocess.run([str(BINARY), str(targets), directory, "1",
                                    *(["worst"] if worst else [])],
                                   check=True, capture_output=True, text=True).stdout.strip()
            ms = one_write_ms(targets, directory, worst)
            label = "every day an outage" if worst else "an outage day in 15"
            print(f"{sizes} ({label}); one write: {ms:.1f} ms")


if __name__ == "__main__":
    main()
