#!/usr/bin/python3
"""Prints siteward's speed and memory figures next to curl's.

Starts nginx on 127.0.0.1, then measures:
  * wall time of `siteward --once --dry-run` over 2,000 up targets against one
    curl process making the same 2,000 HEAD requests with keep-alive;
  * peak RSS of siteward at 1,000 and 10,000 targets against `curl --version`;
  * CPU ticks and wake-ups of a looping siteward during a 10-second pause.

Usage: bench/run.py [path/to/siteward]   (default build/siteward)
"""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from measure import require_gnu_time, run_measured

ROOT = pathlib.Path(__file__).resolve().parent.parent
BINARY = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "siteward").resolve()

NGINX_CONF = """
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  keepalive_requests 100000;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location / {{ return 200 "ok\\n"; }}
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, cpus=None):
    """cpus, when given, are the only processors nginx may run on."""
    port = free_port()
    conf = work / "nginx.conf"
    conf.write_text(NGINX_CONF.format(dir=work, port=port))
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)], preexec_fn=pin,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not start")


def write_targets(path, port, count):
    entries = [f"SMTP_SERVER=localhost\nSMTP_FROM_ADDRESS=bench@localhost\n"]
    for i in range(1, count + 1):
        entries.append(f"---\nurl: http://127.0.0.1:{port}/{i}\nSubject: {i} down\n"
                       f"To: ops@example.com\nBody:\ndown\n")
    path.write_text("".join(entries))


def siteward_once(work, port, count):
    targets = work / f"urls-{count}.md"
    write_targets(targets, port, count)
    state = work / f"state-{count}.json"
    if state.exists():
        state.unlink()
    env = dict(os.environ, NO_COLOR="1")
    return run_measured([str(BINARY), "--once", "--dry-run", "--retries", "0", "-c", str(targets),
                         "--state", str(state)], work, env)


def best_of(n, fn):
    return min(fn() for _ in range(n))


def pause_cost(work, port):
    targets = work / "urls-pause.md"
    write_targets(targets, port, 3)
    env = dict(os.environ, NO_COLOR="1")
    proc = subprocess.Popen([str(BINARY), "-i", "10", "-c", str(targets), "--state",
                             str(work / "state-pause.json")], cwd=work, env=env,
                            stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if "sleeping for" in line:
            break
    time.sleep(0.5)

    def sample():
        fields = pathlib.Path(f"/proc/{proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        switches = 0
        for task in pathlib.Path(f"/proc/{proc.pid}/task").iterdir():
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
        return ticks, switches

    before = sample()
    time.sleep(8)
    after = sample()
    proc.terminate()
    proc.wait()
    return after[0] - before[0], after[1] - before[1]


def main():
    if not BINARY.exists():
        sys.exit(f"no binary at {BINARY}; run `make build` first")
    if not shutil.which("nginx") or not shutil.which("curl"):
        sys.exit("needs nginx and curl: scripts/install-deps")
    require_gnu_time()
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        nginx, port = start_nginx(work)
        try:
            siteward_once(work, port, 50)  # warm up
            sw_wall = best_of(3, lambda: siteward_once(work, port, 2000)[0])
            curl_wall = best_of(3, lambda: run_measured(
                ["curl", "-sI", "-o", "/dev/null", f"http://127.0.0.1:{port}/[1-2000]"], work)[0])
            print(f"2,000 HEAD probes: siteward {sw_wall:.3f} s, curl {curl_wall:.3f} s, "
                  f"ratio {sw_wall / curl_wall:.2f} (target <= 1.10)")

            curl_rss = run_measured(["curl", "--version"], work)[1]
            rss_1k = siteward_once(work, port, 1000)[1]
            rss_10k = siteward_once(work, port, 10000)[1]
            per_target = (rss_10k - rss_1k) * 1024 / 9000
            print(f"peak RSS: curl --version {curl_rss} KiB; siteward 1,000 targets {rss_1k} KiB "
                  f"({rss_1k / curl_rss:.2f}x, target <= 1.3x), 10,000 targets {rss_10k} KiB "
                  f"({per_target:.0f} bytes per added target, target <= 2048)")

            ticks, switches = pause_cost(work, port)
            print(f"8 s of a 10 s pause: {ticks} CPU ticks, {switches} context switches "
                  f"(target 0 wake-ups beyond the timer)")
        finally:
            nginx.terminate()
            nginx.wait()


if __name__ == "__main__":
    main()
