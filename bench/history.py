#!/usr/bin/python3
"""Prints the history's three figures.

  * size: a year of checks at a 60 s interval for 100 URLs, written through
    the program's own write path with a made-up clock (build/history_writer),
    with the default retention; the database's size per URL;
  * cost: a loopback `--once --dry-run` cycle of 1,000 targets against nginx
    on 127.0.0.1, with and without --history, taken in turn on one CPU: the
    median of the pairs' ratios;
  * --report over 1,000 URLs with 90 days of history (at the default 300 s
    interval), median of several runs;
  * the status page written from such a history as after a cycle (reading
    the history included), with an outage day in about fifteen per URL and
    with one in four (build/page_from_history, 11 writes against 1).

Usage: bench/history.py [--quick] [build directory]   (default build)
--quick simulates 30 days instead of a year, and scales the size up.
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from run import start_nginx, write_targets

ROOT = pathlib.Path(__file__).resolve().parent.parent
ARGS = [a for a in sys.argv[1:] if a != "--quick"]
QUICK = "--quick" in sys.argv[1:]
BUILD = pathlib.Path(ARGS[0] if ARGS else ROOT / "build").resolve()
BINARY = BUILD / "siteward"
WRITER = BUILD / "history_writer"
PAGE = BUILD / "page_from_history"
RUNS = 7
COST_PAIRS = 41


def total_size(db):
    return sum(p.stat().st_size for p in db.parent.glob(db.name + "*"))


def size_figure(work):
    days = 30 if QUICK else 365
    db = work / "year.db"
    started = time.perf_counter()
    subprocess.run([str(WRITER), str(db), "100", str(days), "60"], check=True,
                   stdout=subprocess.DEVNULL)
    took = time.perf_counter() - started
    per_url = total_size(db) / 100 / 1e6
    note = "" if not QUICK else f" (30 days simulated, {per_url:.2f} MB; a year not measured)"
    print(f"size: {days} days at 60 s for 100 URLs: {per_url:.2f} MB per URL{note} "
          f"(target <= 2 MB; written in {took:.0f} s)")


def timed(argv, cwd):
    started = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=False, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=dict(os.environ, NO_COLOR="1"))
    return time.perf_counter() - started


def cost_figure(work):
    # siteward runs on CPU 0; nginx, kept off it, cannot take turns with it.
    others = set(os.sched_getaffinity(0)) - {0}
    nginx, port = start_nginx(work, others or None)
    try:
        targets = work / "urls-1000.md"
        write_targets(targets, port, 1000)
        plain = [str(BINARY), "--once", "--dry-run", "--retries", "0", "-c", str(targets),
                 "--state", str(work / "plain.json")]
        kept = [str(BINARY), "--once", "--dry-run", "--retries", "0", "-c", str(targets),
                "--state", str(work / "kept.json"), "--history", str(work / "cost.db")]
        # Both on one CPU, so that the history's work cannot hide on another.
        pinned = ["taskset", "-c", "0"] if shutil.which("taskset") else []
        plain, kept = pinned + plain, pinned + kept
        for _ in range(3):  # the schema, and a history that holds the URLs
            timed(plain, work)
            timed(kept, work)
        without, with_history = [], []
        for _ in range(COST_PAIRS):
            without.append(timed(plain, work))
            with_history.append(timed(kept, work))
        ratio = statistics.median(b / a for a, b in zip(without, with_history))
        print(f"cost: --once over 1,000 loopback targets: {statistics.median(without):.3f} s "
              f"without, {statistics.median(with_history):.3f} s with --history, median of "
              f"{COST_PAIRS} pairs {(ratio - 1) * 100:+.1f} % (target <= 5 %)")
    finally:
        nginx.terminate()
        nginx.wait()


def report_figure(work):
    db = work / "report.db"
    targets = work / "report-urls.md"
    subprocess.run([str(WRITER), str(db), "1000", "90", "300", "--targets", str(targets)],
                   check=True, stdout=subprocess.DEVNULL)
    argv = [str(BINARY), "--report", "-c", str(targets), "--state", str(work / "none.json"),
            "--history", str(db)]
    timed(argv, work)
    runs = [timed(argv, work) for _ in range(RUNS)]
    print(f"--report over 1,000 URLs with 90 days: median {statistics.median(runs) * 1000:.0f} ms "
          f"of {RUNS} runs (target <= 300 ms)")
    page_figure(work, db, targets, "an outage day in 4")


def page_figure(work, db, targets, label):
    page = work / "page"
    page.mkdir(exist_ok=True)
    (work / "empty.json").write_text('{"urls": {}}')

    def writes(count):
        return [str(PAGE), str(targets), str(work / "empty.json"), str(db), str(page),
                str(count)]

    size = subprocess.run(writes(1), check=True, capture_output=True, text=True).stdout.strip()
    one_write = statistics.median((timed(writes(11), work) - timed(writes(1), work)) / 10
                                  for _ in range(RUNS))
    print(f"status page from the history of 1,000 URLs with 90 days ({label}): "
          f"{one_write * 1000:.0f} ms a write, {size} (target <= 100 ms, <= 1.5 MB)")


def typical_page_figure(work):
    db = work / "typical.db"
    targets = work / "typical-urls.md"
    # One check in 4,000 down: at 288 checks a day, an outage day in about 15.
    subprocess.run([str(WRITER), str(db), "1000", "90", "300", "--targets", str(targets),
                    "--down-one-in", "4000"], check=True, stdout=subprocess.DEVNULL)
    page_figure(work, db, targets, "an outage day in 15")


def main():
    for needed in (BINARY, WRITER, PAGE):
        if not needed.exists():
            sys.exit(f"no {needed}; build first: cmake --build {BUILD}")
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        cost_figure(work)
        report_figure(work)
        typical_page_figure(work)
        size_figure(work)


if __name__ == "__main__":
    main()
