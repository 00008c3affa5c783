"""Slow answers through the real binary: a target with a Slow threshold whose
answer takes longer is logged as SLOW after its UP line, stays up without a
mail, keeps how long it took in its record, shows as SLOW in --status and as
siteward_slow 1 in the metrics file; its requests are those of any target.

The scripted server waits before it answers, so its delay is a lower bound of
every time measured here: only such bounds are asserted."""
import json
import re
import subprocess
import time

from prometheus_client.parser import text_string_to_metric_families

from conftest import free_port, unique, write_targets

FAST = ("--timeout-seconds", "5", "--retries", "0")
OK = "HEAD returned HTTP 200 OK"
DELAY_MS = 1200


def slow_samples(path):
    """{url: value} of the siteward_slow samples."""
    with open(path, encoding="utf-8") as file:
        families = list(text_string_to_metric_families(file.read()))
    return {sample.labels["url"]: sample.value
            for family in families if family.name == "siteward_slow"
            for sample in family.samples}


def test_a_slow_answer_is_up_logged_recorded_and_shown(siteward, scripted_http):
    slow_path = f"/slow/{DELAY_MS / 1000}/{unique('slow')}"
    slow = scripted_http.url(slow_path)
    fast = scripted_http.url(f"/status/200/{unique('fast')}")
    untimed = scripted_http.url(f"/slow/{DELAY_MS / 1000}/{unique('untimed')}")
    down = scripted_http.url(f"/status/503/{unique('down')}")
    write_targets("urls.md", free_port(), [
        {"url": slow, "fields": ["- Slow: 300"]},
        {"url": fast, "fields": ["slow: 60000"]},
        {"url": untimed},
        {"url": down, "fields": ["Slow: 1"]},
    ])

    result = siteward.once(*FAST, "--dry-run", "--metrics-file", "siteward.prom")

    assert (result.returncode, result.stderr) == (0, "")
    assert result.log[0] == ("INFO", f"UP   {slow} ({OK})")
    level, message = result.log[1]
    match = re.fullmatch(rf"SLOW {re.escape(slow)} \((\d+) ms > 300 ms\)", message)
    assert level == "WARN" and match, result.log[1]
    took = int(match.group(1))
    assert took >= DELAY_MS
    assert result.log[2:] == [
        ("INFO", f"UP   {fast} ({OK})"),
        ("INFO", f"UP   {untimed} ({OK})"),
        ("WARN", f"DOWN {down} (HEAD returned HTTP 503 Service Unavailable)"),
        ("WARN", f"dry run: would send down alert for {down}"),
    ]
    # A threshold changes neither the requests nor the record's key.
    assert scripted_http.hits(slow_path) == (1, 0)

    state = json.loads((siteward.directory / ".monitor-state.json").read_text())["urls"]
    assert sorted(state) == sorted([slow, fast, untimed, down])
    assert state[slow]["slow_ms"] == took and state[slow]["online"] is True
    for url in (fast, untimed, down):
        assert list(state[url]) == ["online", "last_checked", "last_detail"], url

    assert slow_samples(siteward.directory / "siteward.prom") == {slow: 1, fast: 0, down: 0}

    status = subprocess.run(siteward.command(["--status"]), env=siteward.environment(None),
                            cwd=siteward.directory, capture_output=True, text=True, timeout=60)
    assert status.returncode == 1, status.stderr  # for the down target alone
    rows = {line.split()[1]: line for line in status.stdout.splitlines()[1:]}
    assert rows[slow].startswith("SLOW ") and rows[slow].endswith(f"{OK} (slow: {took} ms)")
    assert rows[fast].startswith("UP ") and rows[fast].endswith(OK)
    assert rows[untimed].startswith("UP ")


def test_slow_time_is_kept_in_the_history_as_degraded(siteward, scripted_http):
    slow = scripted_http.url(f"/slow/0.6/{unique('slow')}")
    fast = scripted_http.url(f"/status/200/{unique('fast')}")
    write_targets("urls.md", free_port(), [
        {"url": slow, "name": "Slow", "fields": ["Slow: 100"]},
        {"url": fast, "name": "Fast", "fields": ["Slow: 60000"]},
    ])
    for cycle in range(2):  # the time from one check to the next is the first one's
        if cycle:
            time.sleep(1.2)  # time is reported in whole seconds
        result = siteward.once(*FAST, "--history", "siteward.db")
        assert (result.returncode, result.stderr) == (0, "")

    report = subprocess.run(siteward.command(["--report", "--json", "--history", "siteward.db"]),
                            env=siteward.environment(None), cwd=siteward.directory,
                            capture_output=True, text=True, timeout=60)
    assert report.returncode == 0, report.stderr
    day = {t["name"]: t["uptime"]["24h"] for t in json.loads(report.stdout)["targets"]}
    assert day["Slow"]["degraded_seconds"] > 0 and day["Slow"]["down_seconds"] == 0
    assert day["Fast"]["degraded_seconds"] == 0 and day["Fast"]["up_seconds"] > 0
