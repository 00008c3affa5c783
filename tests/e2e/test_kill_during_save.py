"""Crash safety of the real program: a looping siteward whose state file holds
5,000 entries is killed with SIGKILL at random moments, most of them aimed at
the state-file write at the end of a cycle, and restarted each time. After
every kill the state file must parse as JSON and hold every entry.

The number of kills is SITEWARD_CRASH_KILLS (default 200); the long run is

    SITEWARD_CRASH_KILLS=5000 SITEWARD_BINARY=build/siteward \\
        /usr/bin/python3 -m pytest -q -s tests/e2e/test_kill_during_save.py
"""
import http.server
import json
import os
import pathlib
import queue
import random
import signal
import subprocess
import threading
import time

import pytest

BINARY = pathlib.Path(os.environ.get("SITEWARD_BINARY", "build/siteward")).resolve()
KILLS = int(os.environ.get("SITEWARD_CRASH_KILLS", "200"))
SEEDED = 5000
TARGETS = 3
# No kill waits longer than this for a line of the program's log.
LINE_WAIT = 60


class Ok(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_HEAD

    def log_message(self, *args):
        pass


@pytest.fixture
def http_port():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Ok)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def target_urls(port):
    return [f"http://127.0.0.1:{port}/target-{i}" for i in range(TARGETS)]


def write_targets(path, urls):
    entries = "".join(
        f"---\n## Target {i}\nURL: {url}\nSubject: target {i} is down\n"
        f"To: ops@localhost\nBody:\nTarget {i} does not answer.\n"
        for i, url in enumerate(urls)
    )
    path.write_text(
        "SMTP_SERVER=127.0.0.1\nSMTP_FROM_ADDRESS=siteward@localhost\n\n" + entries,
        encoding="utf-8",
    )


def seed_state(path, urls):
    """5,000 entries for URLs that are no target, so every save writes them all again."""
    entries = {
        f"https://seeded-{i:04}.invalid/p\u00e4th?q=\"{i}\"": {
            "online": i % 3 != 0,
            "last_checked": "2025-03-01T08:15:42.123456789Z",
            "last_detail": f"seeded entry {i}: HEAD returned HTTP 503 \\ \u2603",
        }
        for i in range(SEEDED)
    }
    for url in urls:
        entries[url] = {
            "online": True,
            "last_checked": "2025-03-01T08:15:42Z",
            "last_detail": "seeded",
        }
    path.write_text(json.dumps({"urls": entries}, indent=2, ensure_ascii=False), encoding="utf-8")
    return {url: entry for url, entry in entries.items() if url not in urls}


class Siteward:
    """One looping run of the program, its log lines read by a thread as they come."""

    def __init__(self, workdir):
        self.lines = queue.Queue()
        self.process = subprocess.Popen(
            [BINARY, "-i", "1", "--dry-run", "--retries", "0", "--timeout-seconds", "10",
             "--config", "urls.md", "--state", "state.json"],
            cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env={**os.environ, "NO_COLOR": "1"},
        )
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.decode("utf-8", "replace"))
        self.lines.put(None)

    def wait_for(self, text):
        """Waits for a log line containing text; returns the moment it was read."""
        deadline = time.monotonic() + LINE_WAIT
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no log line with {text!r} within {LINE_WAIT} s")
            assert line is not None, f"siteward ended before logging {text!r}"
            assert " ERROR " not in line, line
            if text in line:
                return time.monotonic()

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        status = self.process.wait()
        self.reader.join()
        self.process.stdout.close()
        return status


def temp_files(folder, pid="*"):
    """The temporary files of saves by process pid (by any process: "*")."""
    return list(folder.glob(f".state.json.tmp-{pid}-*"))


def wait_for_temp_file(folder, pid, limit):
    """Polls for the temporary file of pid's save, for at most limit seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if temp_files(folder, pid):
            return


def assert_whole_state(state, seeded, urls, context):
    text = state.read_text(encoding="utf-8")
    try:
        data = json.loads(text)
    except json.JSONDecodeError as error:
        raise AssertionError(f"{context}: the state file does not parse: {error}") from None
    entries = data["urls"]
    assert len(entries) == SEEDED + TARGETS, context
    for url in urls:
        assert set(entries[url]) == {"online", "last_checked", "last_detail"}, context
    for url, entry in seeded.items():
        assert entries[url] == entry, f"{context}: {url} changed"
    return entries


def test_state_file_is_whole_after_every_kill(workdir, http_port):
    urls = target_urls(http_port)
    write_targets(workdir / "urls.md", urls)
    state = workdir / "state.json"
    seeded = seed_state(state, urls)
    last_target = f"UP   {urls[-1]} ("

    # One whole cycle first: how long from the last probe's line to the end of
    # the save, and from the start to the pause.
    run = Siteward(workdir)
    started = time.monotonic()
    probed = run.wait_for(last_target)
    saved = run.wait_for("sleeping for 1 seconds")
    run.kill()
    save_window = saved - probed
    cycle_window = saved - started + 1.5
    first = assert_whole_state(state, seeded, urls, "after one whole cycle")
    assert all(first[url]["last_detail"] != "seeded" for url in urls)

    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    mid_write = 0
    for kill in range(KILLS):
        context = f"kill {kill} (seed {seed})"
        run = Siteward(workdir)
        aim = rng.random()
        if aim < 0.4:
            # Aimed at the save, which follows the last target's log line.
            run.wait_for(last_target)
            time.sleep(rng.uniform(0, save_window * 1.2))
        elif aim < 0.8:
            # Aimed at the moments between creating the temporary file and
            # renaming it over the state file.
            run.wait_for(last_target)
            wait_for_temp_file(workdir, run.process.pid, save_window * 2)
            time.sleep(rng.uniform(0, save_window * 0.2))
        else:
            # Anywhere: start-up, reading, probing, the pause, the next cycle.
            time.sleep(rng.uniform(0, cycle_window))
        pid = run.process.pid
        assert run.kill() == -signal.SIGKILL, f"{context}: siteward ended by itself"
        assert_whole_state(state, seeded, urls, context)
        # A kill between creating and renaming the temporary file leaves it
        # behind, until a later save removes it.
        mid_write += len(temp_files(workdir, pid))

    assert mid_write > 0, "no kill landed during a write"
    left = len(temp_files(workdir))
    # The program itself reads what the last kill left and goes on from it.
    after = subprocess.run(
        [BINARY, "--once", "--dry-run", "--retries", "0", "--config", "urls.md",
         "--state", "state.json"],
        cwd=workdir, capture_output=True, text=True, env={**os.environ, "NO_COLOR": "1"},
    )
    assert after.returncode == 0
    assert " ERROR " not in after.stdout, after.stdout
    assert_whole_state(state, seeded, urls, "after a last whole cycle")
    assert temp_files(workdir) == [], "a whole save removes what killed saves left"
    print(f"{KILLS} kills, {mid_write} during a write, {left} temporary files left "
          f"before the last cycle (seed {seed})")
