#!/usr/bin/python3
"""Prints how long a `--once --dry-run` cycle takes with `--jobs` when every
server answers late, and some never.

Starts tests/support/delay_http_server.py on 32 loopback addresses (the
targets are spread over them, since siteward makes at most 4 connections to
one host), then measures:
  * 1,000 targets answering after 50 ms plus 10 that never answer,
    `--timeout-seconds 2 --retries 0 --jobs 64`, against the lower bound of
    the dead targets' two time limits (HEAD, then GET): 2 x 2 s;
  * the same 1,000 targets without the dead ones, against
    ceil(1000 / 64) x 50 ms;
  * peak RSS of the 1,000-target run against `curl --version`.
With --sequential it also times 100 of the targets with `--jobs 1`.

Usage: bench/latency.py [--sequential] [path/to/siteward]   (default build/siteward)
"""
import math
import os
import pathlib
import subprocess
import sys
import tempfile

from measure import require_gnu_time, run_measured

ROOT = pathlib.Path(__file__).resolve().parent.parent
SERVER = ROOT / "tests" / "support" / "delay_http_server.py"
ADDRESSES = [f"127.0.0.{i}" for i in range(1, 33)]
DELAY_MS = 50
TARGETS = 1000
DEAD = 10
JOBS = 64
TIMEOUT_SECONDS = 2


def start_server():
    command = ["/usr/bin/python3", str(SERVER), "--no-record"]
    for address in ADDRESSES:
        command += ["--address", address]
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    words = server.stdout.readline().split()
    if not words or words[0] != "PORTS":
        raise RuntimeError("the delay server did not start")
    return server, words[1:]


def write_targets(path, hosts, count, dead):
    """`count` live targets spread over `hosts`, with `dead` never-answering
    ones spread evenly among them."""
    urls = [f"http://{hosts[i % len(hosts)]}/delay/{DELAY_MS}/{i}" for i in range(count)]
    step = max(1, count // max(dead, 1))
    for j in range(dead):
        urls.insert(j * (step + 1) + step // 2, f"http://{hosts[j % len(hosts)]}/hang/{j}")
    entries = ["SMTP_SERVER=localhost\nSMTP_FROM_ADDRESS=bench@localhost\n"]
    for url in urls:
        entries.append(f"---\nurl: {url}\nSubject: down\nTo: ops@example.com\nBody:\ndown\n")
    path.write_text("".join(entries))


def cycle(binary, work, hosts, count, dead, jobs):
    targets = work / f"urls-{count}-{dead}-{jobs}.md"
    write_targets(targets, hosts, count, dead)
    state = work / "state.json"
    state.unlink(missing_ok=True)
    return run_measured([str(binary), "--once", "--dry-run", "--retries", "0", "--timeout-seconds",
                         str(TIMEOUT_SECONDS), "--jobs", str(jobs), "-c", str(targets),
                         "--state", str(state)], work, dict(os.environ, NO_COLOR="1"))


def median_of(runs, fn):
    results = sorted(fn() for _ in range(runs))
    return results[len(results) // 2]


def main():
    args = [a for a in sys.argv[1:] if a != "--sequential"]
    binary = pathlib.Path(args[0] if args else ROOT / "build" / "siteward").resolve()
    if not binary.exists():
        sys.exit(f"no binary at {binary}; run `make build` first")
    require_gnu_time()
    server, hosts = start_server()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            work = pathlib.Path(tmp)
            cycle(binary, work, hosts, 100, 0, JOBS)  # warm up

            bound = 2 * TIMEOUT_SECONDS
            wall, rss = median_of(3, lambda: cycle(binary, work, hosts, TARGETS, DEAD, JOBS))
            print(f"{TARGETS} targets at {DELAY_MS} ms + {DEAD} dead, --jobs {JOBS}: {wall:.2f} s, "
                  f"lower bound {bound:.2f} s, ratio {wall / bound:.2f} (target <= 1.25)")

            bound = math.ceil(TARGETS / JOBS) * DELAY_MS / 1000
            wall, rss = median_of(3, lambda: cycle(binary, work, hosts, TARGETS, 0, JOBS))
            print(f"{TARGETS} targets at {DELAY_MS} ms, --jobs {JOBS}: {wall:.2f} s, "
                  f"lower bound {bound:.2f} s, ratio {wall / bound:.2f} (target <= 1.25)")

            curl_rss = run_measured(["curl", "--version"], work)[1]
            print(f"peak RSS, {TARGETS} targets with --jobs {JOBS}: {rss} KiB; curl --version "
                  f"{curl_rss} KiB; ratio {rss / curl_rss:.2f} (target <= 1.3)")

            if "--sequential" in sys.argv[1:]:
                wall, _ = cycle(binary, work, hosts, 100, 0, 1)
                print(f"100 targets at {DELAY_MS} ms, --jobs 1: {wall:.2f} s")
    finally:
        server.stdin.close()
        server.wait()
        server.stdout.close()


if __name__ == "__main__":
    main()
