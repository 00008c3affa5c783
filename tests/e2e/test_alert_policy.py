"""The alert policy through the real binary: --confirm-cycles and
--remind-every over several --once runs, against nginx targets and the
recording SMTP server with STARTTLS; the state file's extra members on disk."""
import json
import re
import subprocess
from datetime import datetime, timedelta, timezone

import pytest

from conftest import BINARY, body_text, free_port, state_layout, state_text, unique, write_targets

NOT_FOUND = "HEAD returned HTTP 404 Not Found"
UP_DETAIL = "HEAD returned HTTP 200 OK"
FAST = ("--timeout-seconds", "3", "--retries", "0")


def read_members(path):
    """The state file's URL records, after checking the writer's layout byte for byte."""
    return state_layout(path.read_text(encoding="utf-8"))


def nanos(text):
    """An RFC 3339 time of the state file or the mail in nanoseconds."""
    match = re.match(r"^(.{19})(?:\.(\d+))?(Z|\+00:00)$", text)
    whole = datetime.fromisoformat(match.group(1) + "+00:00")
    return int(whole.timestamp()) * 10**9 + int((match.group(2) or "0").ljust(9, "0"))


def down_since_line(since, detected):
    """The mail's "Down since" value for the outage start `since` (state file form)."""
    return f"{since[:-1]}+00:00 ({length((nanos(detected) - nanos(since)) // 10**9)})"


def rfc3339(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def length(seconds):
    """A length of time in its two largest units, as people read it."""
    units = [(86400, "d"), (3600, "h"), (60, "min"), (1, "s")]
    parts = []
    for size, name in units:
        count, seconds = divmod(seconds, size)
        if parts or count:
            parts.append((count, name))
    shown = [f"{count} {name}" for count, name in parts[:2] if count]
    return " ".join(shown) or "0 s"


def labelled(body):
    return dict(line.split(": ", 1) for line in body.splitlines() if ": " in line)


@pytest.fixture
def down_site(nginx):
    """A URL that answers 404, and the path that brings it back."""
    path = nginx.site(up=False)
    return nginx.url(path), path


def test_confirmation_over_once_runs(siteward, nginx, smtp, down_site):
    url, path = down_site
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url, "subject": "Shop down",
                                            "online_subject": "Shop back"}])
    state = siteward.directory / ".monitor-state.json"
    down = f"DOWN {url} ({NOT_FOUND})"
    runs = [
        (f"{down} [1 of 3, not alerted yet]", []),
        (f"{down} [2 of 3, not alerted yet]", []),
        (down, ["Shop down"]),
        (down, []),
    ]
    first = None
    for number, (line, subjects) in enumerate(runs, 1):
        before = len(server.messages())
        result = siteward.once(*FAST, "--confirm-cycles", "3")
        assert result.returncode == 0, result.stdout
        assert result.log[0] == ("WARN", line), number
        assert [m["mail"]["Subject"] for m in server.messages()[before:]] == subjects, number
        record = read_members(state)[url]
        first = first or record["last_checked"]
        if number < 3:
            assert list(record) == ["online", "last_checked", "last_detail", "failures",
                                    "down_since"]
            assert (record["online"], record["failures"]) == (True, number)
        else:
            assert list(record) == ["online", "last_checked", "last_detail", "down_since",
                                    "last_alert"]
            assert record["online"] is False
        assert record["down_since"] == first, "the outage began with the first failed run"
    down_alert_time = read_members(state)[url]["last_alert"]
    down_fields = labelled(body_text(server.messages()[0]["mail"]))
    assert nanos(down_alert_time) == nanos(down_fields["Detected"])
    # Confirmed two runs after the outage began: the mail says when it began.
    assert down_fields["Down since"] == down_since_line(first, down_fields["Detected"])
    assert down_alert_time != read_members(state)[url]["last_checked"], "kept by the fourth run"

    nginx.set(path, up=True)
    result = siteward.once(*FAST, "--confirm-cycles", "3")

    online = server.messages()[-1]
    fields = labelled(body_text(online["mail"]))
    assert online["mail"]["Subject"] == "Shop back"
    assert fields["Down since"] == down_since_line(first, fields["Detected"])
    back = read_members(state)[url]
    assert list(back) == ["online", "last_checked", "last_detail"]
    lasted = length((nanos(back["last_checked"]) - nanos(first)) // 10**9)
    assert result.log[0] == ("INFO", f"UP   {url} ({UP_DETAIL}) [down for {lasted}]")


def test_flapping_alerts_with_k_of_n_cycles(siteward, nginx, smtp, down_site):
    url, path = down_site
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url, "subject": "Shop down",
                                            "online_subject": "Shop back"}])
    down = f"DOWN {url} ({NOT_FOUND})"
    lines = []
    for up in (False, True, False, True, False):
        nginx.set(path, up=up)
        lines.append(siteward.once(*FAST, "--confirm-cycles", "2/3").log[0][1])
    assert lines[0] == f"{down} [1 of 2 in the last 3 cycles]"
    assert lines[2] == down
    assert [m["mail"]["Subject"] for m in server.messages()] == ["Shop down", "Shop back"]
    assert read_members(siteward.directory / ".monitor-state.json")[url]["recent"] == "D"
    status = subprocess.run([str(BINARY), "--status", "--confirm-cycles", "2/3"],
                            cwd=siteward.directory, env={"NO_COLOR": "1"},
                            capture_output=True, text=True)
    assert status.returncode == 0, status.stderr
    assert status.stdout.splitlines()[1].startswith(f"FAILING 1 of 2  {url}  ")


@pytest.mark.parametrize("options, lines, mailed", [
    (("--confirm-cycles", "2"),
     ["DOWN {url} (404) [1 of 2, not alerted yet]",
      "UP   {url} (200)", "{url} recovered after 1 unconfirmed down cycle; no alert sent"],
     False),
    ((), ["DOWN {url} (404)", "sent down alert for {url}", "UP   {url} (200)",
          "no online alert configured for {url}; state changed back to up"], True),
])
def test_a_blip_that_recovers(siteward, nginx, smtp, down_site, options, lines, mailed):
    url, path = down_site
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url}])
    log = siteward.once(*FAST, *options).log
    nginx.set(path, up=True)
    log += siteward.once(*FAST, *options).log
    expand = {"404": NOT_FOUND, "200": UP_DETAIL}
    assert [text for _, text in log] == [
        re.sub(r"\((\d+)\)", lambda m: f"({expand[m[1]]})", line.format(url=url))
        for line in lines]
    assert bool(server.messages()) == mailed


def test_defaults_keep_the_three_member_record(siteward, smtp, down_site):
    url, _ = down_site
    write_targets("urls.md", smtp().port, [{"url": url}])
    for _ in range(2):
        assert siteward.once(*FAST).returncode == 0
        record = read_members(siteward.directory / ".monitor-state.json")[url]
        assert list(record) == ["online", "last_checked", "last_detail"]


def write_down_record(siteward, url, down_since, last_alert):
    record = {"online": False, "last_checked": rfc3339(down_since),
              "last_detail": NOT_FOUND, "down_since": rfc3339(down_since)}
    if last_alert is not None:
        record["last_alert"] = rfc3339(last_alert)
    (siteward.directory / ".monitor-state.json").write_text(state_text({url: record}))


# What the first of two runs does with the stored time of the last alert:
# "sent" a reminder, "kept" the time, or "restarted" the wait from the run.
@pytest.mark.parametrize("last_alert_ago, outcome", [
    (timedelta(hours=4, minutes=1), "sent"),
    (timedelta(hours=30), "sent"),
    (timedelta(hours=3, minutes=59), "kept"),
    (timedelta(hours=-2), "restarted"),  # the clock went back since the last alert
    (None, "restarted"),                 # an outage older than the member
])
def test_reminder_timing_across_once_runs(siteward, smtp, down_site, last_alert_ago, outcome):
    url, _ = down_site
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url, "subject": "Shop down",
                                            "body": "The shop does not answer."}])
    now = datetime.now(timezone.utc).replace(microsecond=0)
    since = now - timedelta(hours=9, minutes=30)
    last_alert = None if last_alert_ago is None else now - last_alert_ago
    write_down_record(siteward, url, since, last_alert)
    options = (*FAST, "--remind-every", "4")
    state = siteward.directory / ".monitor-state.json"

    result = siteward.once(*options)
    after_first = read_members(state)[url]
    again = siteward.once(*options)

    # A reminder that went out is dated by its mail's Detected time (checked
    # below), read before the record's check time, which is read after sending.
    expected = {"sent": after_first["last_alert"], "restarted": after_first["last_checked"],
                "kept": rfc3339(last_alert) if last_alert else None}[outcome]
    if outcome == "sent":
        assert nanos(after_first["last_alert"]) < nanos(after_first["last_checked"])
    assert after_first["last_alert"] == expected
    assert read_members(state)[url]["last_alert"] == expected, "no reminder twice in a row"
    assert read_members(state)[url]["down_since"] == rfc3339(since)
    assert again.log == [("WARN", f"DOWN {url} ({NOT_FOUND})")]
    sent = [("WARN", f"sent reminder alert for {url}")] if outcome == "sent" else []
    assert result.log == [("WARN", f"DOWN {url} ({NOT_FOUND})")] + sent
    messages = server.messages()
    assert len(messages) == len(sent)
    if not sent:
        return
    mail = messages[0]["mail"]
    fields = labelled(body_text(mail))
    assert mail["Subject"] == "Still down: Shop down"
    assert body_text(mail).startswith("The shop does not answer.\n\nURL: ")
    assert list(fields) == ["URL", "Monitor target", "Detected", "Down since", "Reason"]
    assert fields["Down since"] == down_since_line(rfc3339(since), fields["Detected"])
    assert nanos(fields["Detected"]) == nanos(after_first["last_alert"])


def test_dry_run_counts_and_records_without_mail(siteward, smtp, down_site):
    url, _ = down_site
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url}])
    options = (*FAST, "--confirm-cycles", "2", "--remind-every", "1")
    first = siteward.once(*options, "--dry-run")
    second = siteward.once(*options, "--dry-run")
    third = siteward.once(*options)

    assert first.log == [("WARN", f"DOWN {url} ({NOT_FOUND}) [1 of 2, not alerted yet]")]
    assert second.log == [("WARN", f"DOWN {url} ({NOT_FOUND})"),
                          ("WARN", f"dry run: would send down alert for {url}")]
    assert third.log == [("WARN", f"DOWN {url} ({NOT_FOUND})")]
    assert server.events() == []
    record = read_members(siteward.directory / ".monitor-state.json")[url]
    assert (record["online"], "failures" in record) == (False, False)


def test_same_url_in_two_entries_counts_once_per_run(siteward, smtp, down_site):
    url, _ = down_site
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url, "subject": "First"},
                                           {"url": url, "subject": "Second"}])
    down = f"DOWN {url} ({NOT_FOUND})"
    first = siteward.once(*FAST, "--confirm-cycles", "2")
    second = siteward.once(*FAST, "--confirm-cycles", "2")

    assert first.log == [("WARN", f"{down} [1 of 2, not alerted yet]")] * 2
    assert second.log == [("WARN", down), ("WARN", f"sent down alert for {url}"), ("WARN", down)]
    assert [m["mail"]["Subject"] for m in server.messages()] == ["First"]


def test_lowered_confirm_cycles_alerts_at_the_next_down_run(siteward, smtp, down_site):
    url, _ = down_site
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url}])
    for _ in range(2):
        siteward.once(*FAST, "--confirm-cycles", "5")
    assert server.messages() == []

    result = siteward.once(*FAST, "--confirm-cycles", "2")

    assert result.log[1] == ("WARN", f"sent down alert for {url}")
    assert len(server.messages()) == 1


def test_a_failed_mail_neither_counts_twice_nor_skips_the_alert(siteward, smtp, down_site):
    url, _ = down_site
    server = smtp()
    state = siteward.directory / ".monitor-state.json"
    options = (*FAST, "--confirm-cycles", "2")
    write_targets("urls.md", server.port, [{"url": url}])
    siteward.once(*options)
    counted = state.read_text()

    write_targets("urls.md", free_port(), [{"url": url}])  # nothing listens there
    failed = siteward.once(*options)
    assert failed.log[-1][0] == "ERROR" and "failed to send alert email" in failed.log[-1][1]
    # The records stay as they were; only the trail of cycles moves on, so
    # that the failed cycle is no gap in checking.
    after = json.loads(state.read_text())
    assert after["urls"] == json.loads(counted)["urls"]
    assert after["cycles"]["last_start"] > json.loads(counted)["cycles"]["last_start"]

    write_targets("urls.md", server.port, [{"url": url}])
    result = siteward.once(*options)
    assert result.log == [("WARN", f"DOWN {url} ({NOT_FOUND})"),
                          ("WARN", f"sent down alert for {url}")]
    assert len(server.messages()) == 1
    assert read_members(state)[url]["online"] is False


def test_confirmation_when_cycles_outlast_the_pause(siteward, scripted_http, smtp):
    """A hanging target makes every cycle several times longer than the pause:
    that is no gap in checking, so the second down cycle confirms."""
    server = smtp()
    url = scripted_http.url(f"/slow/30/{unique('hang')}")
    write_targets("urls.md", server.port, [{"url": url, "subject": "Hang down"}])
    looping = siteward.start("-i", "1", "--timeout-seconds", "1", "--retries", "1",
                             "--confirm-cycles", "2")
    log = looping.wait_for(f"sent down alert for {url}")
    finished = looping.stop_in_pause()
    downs = [text for _, text in log if text.startswith(f"DOWN {url}")]
    assert downs[0].endswith("[1 of 2, not alerted yet]"), downs
    assert not any("no longer count" in text for _, text in finished.log), finished.log
    assert [m["mail"]["Subject"] for m in server.messages()] == ["Hang down"]


def test_a_real_gap_discards_the_count_once_and_says_so(siteward, nginx, smtp, down_site):
    url, _ = down_site
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url, "subject": "Shop down"}])
    state = siteward.directory / ".monitor-state.json"
    args = ("-i", "1", *FAST, "--confirm-cycles", "3")
    assert siteward.once(*args).returncode == 0
    stored = json.loads(state.read_text())
    assert stored["urls"][url]["failures"] == 1
    # siteward "did not run" for an hour: the trail says the last cycle ended then.
    hour_ago = rfc3339(datetime.now(timezone.utc) - timedelta(hours=1))
    stored["urls"][url]["last_checked"] = hour_ago
    stored["cycles"] = {"run_since": hour_ago, "last_start": hour_ago, "last_end": hour_ago,
                        "last_full": hour_ago}
    state.write_text(state_text(stored["urls"], stored["cycles"]))
    after = siteward.once(*args)
    warnings = [text for level, text in after.log if level == "WARN"]
    assert any(text.startswith("siteward did not run for 1 h") for text in warnings), warnings
    assert [text for text in warnings if "no longer count" in text] == [
        f"{url}: 1 unconfirmed down cycle before a gap of 1 h in checking no longer counts"]
    assert f"DOWN {url} ({NOT_FOUND}) [1 of 3, not alerted yet]" in [t for _, t in after.log]
    assert server.messages() == []


def test_cron_runs_further_apart_than_the_interval_are_pointed_at(siteward, nginx, smtp,
                                                                  down_site):
    url, _ = down_site
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url, "subject": "Shop down"}])
    state = siteward.directory / ".monitor-state.json"
    args = (*FAST, "--confirm-cycles", "3")
    # 900 s, or a second more as the runs themselves take time.
    advice = re.compile(r"runs are (90[01]) s apart; set -i \1 ")
    found = []
    for run in range(3):
        if run:  # the run before was 15 minutes ago, as cron every 15 minutes has it
            stored = json.loads(state.read_text())
            then = datetime.now(timezone.utc) - timedelta(seconds=900)
            for field in ("last_start", "last_end", "last_full"):
                stored["cycles"][field] = rfc3339(then)
            stored["urls"][url]["last_checked"] = rfc3339(then)
            state.write_text(state_text(stored["urls"], stored["cycles"]))
        finished = siteward.once(*args)
        found.append([t for lvl, t in finished.log if lvl == "WARN" and advice.match(t)])
    assert [len(lines) for lines in found] == [0, 0, 1], found
    check = subprocess.run([str(BINARY), "--check"], cwd=siteward.directory,
                           env=siteward.environment(None), capture_output=True, text=True)
    assert advice.search(check.stdout + check.stderr), check.stdout + check.stderr
