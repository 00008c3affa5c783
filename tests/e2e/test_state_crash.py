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


def temp_files(folder, pid):
    return list(folder.glob(f".state.json.tmp-{pid}-*"))


def wait_for_first_save(folder, saver):
    """Polls until the saver's first temporary file appears: it needs a while
    (longer under the sanitizers) to build its states before it writes."""
    deadline = time.monotonic() + 60
    while not temp_files(folder, saver.pid):
        assert saver.poll() is None, "the saver ended by itself"
        assert time.monotonic() < deadline, "the saver never began to write"
        time.sleep(0.001)


def test_state_file_is_whole_after_every_kill(tmp_path):
    assert HELPER.is_file(), f"{HELPER} is built with the program"
    state = tmp_path / "state.json"
    subprocess.run([HELPER, "seed", state], check=True)
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    killed_mid_write = 0
    for kill in range(KILLS):
        saver = subprocess.Popen([HELPER, "save", state])
        aim = rng.random()
        if aim < 0.4:
            # The moment its first temporary file is seen, that save is under
            # way: a kill then lands in it however fast the disk and however
            # slow the build (a sanitizer's) make the rest.
            wait_for_first_save(tmp_path, saver)
        elif aim < 0.8:
            # Aimed at the saves: from the first one on, it saves without pause.
            wait_for_first_save(tmp_path, saver)
            time.sleep(rng.uniform(0, 0.05))
        else:
            # Anywhere from start-up on.
            time.sleep(rng.uniform(0, 0.08))
        saver.send_signal(signal.SIGKILL)
        assert saver.wait() == -signal.SIGKILL, f"kill {kill} (seed {seed}): saver ended by itself"
        assert_whole_state(state)
        # A kill between creating and renaming the temporary file leaves it behind.
        for orphan in temp_files(tmp_path, saver.pid):
            orphan.unlink()
            killed_mid_write += 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["state.json"]
    assert killed_mid_write > 0, f"no kill landed during a write (seed {seed})"
    # And the program's own reader takes it.
    check = subprocess.run([HELPER, "check", state], capture_output=True, text=True)
    assert check.returncode == 0, check.stderr
    print(f"{KILLS} kills, {killed_mid_write} in the middle of a write (seed {seed})")
