"""Crash safety of the state file: a process that saves a large state (5,000
entries) over and over is killed with SIGKILL at random moments, and the file
left behind must every time be one whole state, in the writer's exact layout."""
import json
import os
import pathlib
import random
import signal
import subprocess
import time

BINARY = pathlib.Path(os.environ.get("SITEWARD_BINARY", "build/siteward")).resolve()
HELPER = BINARY.parent / "state_crash_helper"
KILLS = 200
ENTRIES = 5000


def assert_whole_state(state):
    text = state.read_text(encoding="utf-8")
    data = json.loads(text)  # a cut-off text does not parse
    assert len(data["urls"]) == ENTRIES
    # One save's entries, not a mix of two.
    assert len({entry["last_detail"] for entry in data["urls"].values()}) == 1
    # Python's own writer with the same settings gives the same bytes.
    assert json.dumps(data, indent=2, ensure_ascii=False) == text


def test_state_file_is_whole_after_every_kill(tmp_path):
    assert HELPER.is_file(), f"{HELPER} is built with the program"
    state = tmp_path / "state.json"
    subprocess.run([HELPER, "seed", state], check=True)
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    killed_mid_write = 0
    for kill in range(KILLS):
        saver = subprocess.Popen([HELPER, "save", state])
        # The moment of the kill: anywhere from start-up to a few saves in.
        time.sleep(rng.uniform(0, 0.08))
        saver.send_signal(signal.SIGKILL)
        assert saver.wait() == -signal.SIGKILL, f"kill {kill} (seed {seed}): saver ended by itself"
        assert_whole_state(state)
        # A kill between creating and renaming the temporary file leaves it behind.
        for orphan in tmp_path.glob(".state.json.tmp-*"):
            orphan.unlink()
            killed_mid_write += 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["state.json"]
    # And the program's own reader takes it.
    check = subprocess.run([HELPER, "check", state], capture_output=True, text=True)
    assert check.returncode == 0, check.stderr
    print(f"{KILLS} kills, {killed_mid_write} in the middle of a write (seed {seed})")
