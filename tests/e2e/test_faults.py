"""Faults through the real binary: a mail server that fails in each way it
can, HTTP targets that misbehave, a state file that cannot be written. In
every case the exact log lines, the state file and the mails are checked, and
a transition whose mail or save failed stays pending and is mailed by the
first cycle that can."""
import contextlib
import os
import re
import subprocess

import pytest

from conftest import body_text, free_port, read_state, state_text, unique, write_targets

FAST = ("--timeout-seconds", "1", "--retries", "0")
SEEN_UP = {"online": True, "last_checked": "2024-03-05T07:08:09Z",
           "last_detail": "HEAD returned HTTP 200 OK"}


def refused_detail(url):
    """What the probe says about a URL where nobody listens (and other failures to get an answer)."""
    text = f"error sending request for url ({url})"
    return f"GET request failed after HEAD request failed: {text}: {text}"


def causes(head, get=None):
    """The pattern of the line under a DOWN line: why HEAD and GET failed."""
    return ("WARN", f"  HEAD: {head}; GET: {head if get is None else get}")


# Why a request to a port where nobody listens failed.
REFUSED_CAUSE = causes(
    r"Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: Couldn't connect to server")


def matches(log, expected):
    """Whether (level, message) pairs match, the messages as regular expressions."""
    return len(log) == len(expected) and all(
        level == want_level and re.fullmatch(pattern, message)
        for (level, message), (want_level, pattern) in zip(log, expected))


# ---------------------------------------------------------------- the mail server

# id: (server options, or None for no server; settings lines; the error's cause)
SMTP_FAULTS = {
    "server down": (
        None, [],
        r"Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: Couldn't connect to server"),
    "recipient refused": (
        dict(refuse=["ops@example.com"]), [],
        re.escape("RCPT failed: 550 for ops@example.com; the server said: 550 5.1.1 recipient "
                  "refused")),
    "connection closed mid-DATA": (
        dict(close_mid_data=True), [], r"response reading failed \(errno: \d+\)"),
    "no STARTTLS offered": (dict(tls=None), [], re.escape("STARTTLS not supported.")),
    "untrusted certificate": (
        dict(tls="untrusted"), [], "SSL certificate problem: unable to get local issuer certificate"),
    "login refused": (
        dict(user="alerts:right-password"),
        ["SMTP_USERNAME=alerts", "SMTP_PASSWORD=wrong-password"],
        re.escape("Login denied; the server said: 535 5.7.8 Authentication credentials invalid")),
    "no usable login offered": (
        dict(hide_auth=True), ["SMTP_USERNAME=alerts", "SMTP_PASSWORD=right-password"],
        re.escape("the server offers no login mechanism that can be used (offered: none; "
                  "usable: PLAIN, LOGIN)")),
}


@pytest.mark.parametrize("server_options, settings, cause", SMTP_FAULTS.values(),
                         ids=SMTP_FAULTS.keys())
def test_failed_mail_leaves_the_transition_pending(siteward, smtp, server_options, settings,
                                                   cause):
    url = f"http://127.0.0.1:{free_port()}/"
    state = siteward.directory / "state.json"
    seeded = state_text({url: SEEN_UP})
    state.write_text(seeded)
    faulty = smtp(**server_options) if server_options is not None else None
    write_targets("urls.md", faulty.port if faulty else free_port(), [{"url": url}],
                  settings=settings)

    failed = siteward.once(*FAST, "--state", state)

    assert (failed.returncode, failed.stderr) == (0, "")
    assert matches(failed.log, [("WARN", re.escape(f"DOWN {url} ({refused_detail(url)})")),
                                REFUSED_CAUSE,
                                ("ERROR", f"failed to send down alert for {re.escape(url)}: "
                                          f"failed to send alert email: {cause}")]), failed.log
    assert state.read_text() == seeded, "nothing of a failed cycle is saved"
    assert faulty is None or faulty.events("message") == []

    # The first cycle that can send the mail sends it, and only then is the
    # transition stored.
    good = smtp(user="alerts:right-password") if settings else smtp()
    write_targets("urls.md", good.port, [{"url": url}],
                  settings=["SMTP_USERNAME=alerts", "SMTP_PASSWORD=right-password"]
                  if settings else [])
    sent = siteward.once(*FAST, "--state", state)
    assert matches(sent.log, [("WARN", re.escape(f"DOWN {url} ({refused_detail(url)})")),
                              REFUSED_CAUSE,
                              ("WARN", re.escape(f"sent down alert for {url}"))]), sent.log
    [message] = good.messages()
    assert message["rcpt_tos"] == ["ops@example.com"]
    assert f"\nReason: {refused_detail(url)}\n" in body_text(message["mail"])
    assert read_state(state)[url]["online"] is False


def test_second_mail_failing_is_sent_again_next_cycle_and_the_first_is_not(siteward, smtp):
    first, second = (f"http://127.0.0.1:{free_port()}/{name}" for name in ("a", "b"))
    later = f"http://127.0.0.1:{free_port()}/c"
    entries = [{"url": first, "to": "ops@example.com"},
               {"url": second, "to": "ops@example.com, boss@example.com"},
               {"url": later}]
    faulty = smtp(refuse=["boss@example.com"])
    write_targets("urls.md", faulty.port, entries)

    failed = siteward.once(*FAST)

    assert matches(failed.log, [("WARN", re.escape(f"DOWN {first} ({refused_detail(first)})")),
                                REFUSED_CAUSE,
                                ("WARN", re.escape(f"sent down alert for {first}")),
                                ("WARN", re.escape(f"DOWN {second} ({refused_detail(second)})")),
                                REFUSED_CAUSE,
                                ("ERROR", re.escape(f"failed to send down alert for {second}: "
                                                     "failed to send alert email: RCPT failed: 550 "
                                                     "for boss@example.com; the server said: 550 "
                                                     "5.1.1 recipient refused"))]), \
        failed.log
    assert [m["rcpt_tos"] for m in faulty.messages()] == [["ops@example.com"]]
    # The first target's mail went out: its record is kept, the others' are not.
    assert list(read_state(siteward.directory / ".monitor-state.json")) == [first]

    good = smtp()
    write_targets("urls.md", good.port, entries)
    sent = siteward.once(*FAST)
    assert [m for level, m in sent.log if m.startswith("sent")] == [
        f"sent down alert for {url}" for url in (second, later)]
    assert [m["rcpt_tos"] for m in good.messages()] == [
        ["ops@example.com", "boss@example.com"], ["ops@example.com"]]


def test_mail_server_back_in_a_later_cycle_of_a_running_loop(siteward, smtp):
    url = f"http://127.0.0.1:{free_port()}/"
    write_targets("urls.md", free_port(), [{"url": url}])
    process = siteward.start("-i", "1", *FAST)
    process.wait_for("sleeping for 1 seconds", count=2)
    good = smtp()
    write_targets("urls.md", good.port, [{"url": url}])  # read again by the next cycle
    log = process.wait_for(f"sent down alert for {url}")
    pauses = log.count(("INFO", "sleeping for 1 seconds"))
    process.wait_for("sleeping for 1 seconds", count=pauses + 2)
    result = process.stop_in_pause()

    down = ("WARN", f"DOWN {url} ({refused_detail(url)})")
    pause = ("INFO", "sleeping for 1 seconds")
    log = result.log
    sent_at = log.index(("WARN", f"sent down alert for {url}"))
    failed_cycles = (sent_at - 2) // 4
    assert failed_cycles >= 2
    assert matches(log[:sent_at], [
        ("WARN", re.escape(down[1])), REFUSED_CAUSE,
        ("ERROR", re.escape(f"failed to send down alert for {url}: ") +
         r"failed to send alert email: Failed to connect to .*"),
        pause] * failed_cycles + [("WARN", re.escape(down[1])), REFUSED_CAUSE]), log
    # Stored as down once the mail went out: the later cycles send nothing.
    later = log[sent_at + 1:-1]
    assert matches(later, [(pause[0], re.escape(pause[1]))] + [
        ("WARN", re.escape(down[1])), REFUSED_CAUSE,
        (pause[0], re.escape(pause[1]))] * ((len(later) - 1) // 3)), log
    assert log[-1] == ("INFO", "shutdown requested")
    assert len(good.messages()) == 1


# ---------------------------------------------------------------- HTTP targets

# id: (the target's URL, the detail, the cause logged under the DOWN line)
HTTP_FAULTS = {
    "connection refused": (
        lambda n, s: f"http://127.0.0.1:{free_port()}/", refused_detail, REFUSED_CAUSE),
    "reset mid-response": (lambda n, s: s.url("/close-mid-head"), refused_detail,
                           causes("No complete response head received")),
    "never completes": (
        lambda n, s: s.url(f"/slow/30/{unique('never')}"), refused_detail,
        causes(r"Operation timed out after \d+ milliseconds with 0 bytes received")),
    "malformed status line": (lambda n, s: s.url("/malformed"), refused_detail,
                              causes("Received HTTP/0.9 when not allowed")),
    "untrusted certificate": (
        lambda n, s: f"https://127.0.0.1:{n.untrusted_port}{n.site()}", refused_detail,
        causes("SSL certificate problem: unable to get local issuer certificate")),
    "redirect loop": (
        lambda n, s: n.url("/loop"),
        lambda url: ("GET request failed after HEAD request failed: "
                     f"error following redirect for url ({url}): "
                     f"error following redirect for url ({url})"),
        causes(r"Maximum \(5\) redirects followed")),
    "six redirects": (
        lambda n, s: s.url("/redirect/6"),
        lambda url: refused_detail(url.replace("/6", "/1")).replace(
            "error sending request", "error following redirect"),
        causes(r"Maximum \(5\) redirects followed")),
}


@pytest.mark.parametrize("make_url, make_detail, cause", HTTP_FAULTS.values(),
                         ids=HTTP_FAULTS.keys())
def test_misbehaving_target_is_down_with_its_reason(siteward, smtp, nginx, scripted_http,
                                                    make_url, make_detail, cause):
    server = smtp()
    url = make_url(nginx, scripted_http)
    detail = make_detail(url)
    write_targets("urls.md", server.port, [{"url": url}])

    result = siteward.once(*FAST)

    assert (result.returncode, result.stderr) == (0, "")
    assert matches(result.log, [("WARN", re.escape(f"DOWN {url} ({detail})")), cause,
                                ("WARN", re.escape(f"sent down alert for {url}"))]), result.log
    [message] = server.messages()
    assert body_text(message["mail"]).endswith(f"\nReason: {detail}\n")
    entry = read_state(siteward.directory / ".monitor-state.json")[url]
    assert (entry["online"], entry["last_detail"]) == (False, detail)


def test_a_header_over_curls_limit_is_that_targets_down_and_the_next_is_still_checked(
        siteward, smtp, scripted_http):
    server = smtp()
    # One header line of 200 KiB: curl gives up on it with its out-of-memory code.
    huge = scripted_http.url(f"/padded/204800/200/{unique('huge')}")
    after = scripted_http.url(f"/status/503/{unique('after')}")
    write_targets("urls.md", server.port, [{"url": huge}, {"url": after}])

    result = siteward.once(*FAST)

    assert (result.returncode, result.stderr) == (0, "")
    text = f"error reading the answer for url ({huge}): the answer's header is larger than 100 KiB"
    detail = f"GET request failed after HEAD request failed: {text}: {text}"
    assert matches(result.log, [
        ("WARN", re.escape(f"DOWN {huge} ({detail})")),
        causes("the answer's header is larger than 100 KiB"),
        ("WARN", re.escape(f"sent down alert for {huge}")),
        ("WARN", re.escape(f"DOWN {after} (HEAD returned HTTP 503 Service Unavailable)")),
        ("WARN", re.escape(f"sent down alert for {after}"))]), result.log
    assert [body_text(m["mail"]).rsplit("\nReason: ", 1)[1] for m in server.messages()] == [
        f"{detail}\n", "HEAD returned HTTP 503 Service Unavailable\n"]
    state = read_state(siteward.directory / ".monitor-state.json")
    assert {url: (e["online"], e["last_detail"]) for url, e in state.items()} == {
        huge: (False, detail), after: (False, "HEAD returned HTTP 503 Service Unavailable")}


# ---------------------------------------------------------------- the state file

def test_directory_in_place_of_the_state_file(siteward, smtp, nginx):
    server = smtp()
    url = nginx.url(nginx.site(up=False))
    write_targets("urls.md", server.port, [{"url": url}])
    (siteward.directory / "state.json").mkdir()

    failed = siteward.once(*FAST, "--state", "state.json")

    assert failed.log == [("ERROR", "failed to read state file state.json: Is a directory")]
    assert server.events() == [], "nothing probed, nothing sent"

    (siteward.directory / "state.json").rmdir()
    sent = siteward.once(*FAST, "--state", "state.json")
    assert sent.log[1] == ("WARN", f"sent down alert for {url}")
    assert len(server.messages()) == 1
    assert read_state(siteward.directory / "state.json")[url]["online"] is False


def test_state_directory_missing_mails_every_cycle_until_a_save_succeeds(siteward, smtp, nginx):
    server = smtp()
    url = nginx.url(nginx.site(up=False))
    write_targets("urls.md", server.port, [{"url": url}])
    down = ("WARN", "DOWN {} (HEAD returned HTTP 404 Not Found)".format(url))

    for cycle in (1, 2):
        result = siteward.once(*FAST, "--state", "missing/state.json")
        assert result.log == [
            down, ("WARN", f"sent down alert for {url}"),
            ("ERROR", "failed to write missing/state.json: No such file or directory")]
        assert len(server.messages()) == cycle
    assert not (siteward.directory / "missing").exists(), "no directory is created"

    (siteward.directory / "missing").mkdir()
    assert siteward.once(*FAST, "--state", "missing/state.json").log == [
        down, ("WARN", f"sent down alert for {url}")]
    assert siteward.once(*FAST, "--state", "missing/state.json").log == [down]
    assert len(server.messages()) == 3
    assert read_state(siteward.directory / "missing/state.json")[url]["online"] is False


@contextlib.contextmanager
def small_tmpfs(path):
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(path)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


def fill(directory):
    """Fills the file system of `directory` to the last block."""
    with open(directory / "filler", "wb", buffering=0) as filler:
        with contextlib.suppress(OSError):
            while True:
                filler.write(b"\0" * 1024)


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a tmpfs needs root")
def test_state_on_a_full_file_system(siteward, smtp, nginx):
    server = smtp()
    url = nginx.url(nginx.site(up=False))
    write_targets("urls.md", server.port, [{"url": url}])
    with small_tmpfs(siteward.directory / "full") as full:
        state = full / "state.json"
        seeded = state_text({url: SEEN_UP})
        state.write_text(seeded)
        fill(full)

        failed = siteward.once(*FAST, "--state", state)

        assert failed.log == [
            ("WARN", f"DOWN {url} (HEAD returned HTTP 404 Not Found)"),
            ("WARN", f"sent down alert for {url}"),
            ("ERROR", f"failed to write {state}: No space left on device")]
        assert state.read_text() == seeded, "the old state is kept whole"
        assert sorted(p.name for p in full.iterdir()) == ["filler", "state.json"]

        (full / "filler").unlink()
        sent = siteward.once(*FAST, "--state", state)
        assert sent.log[1:] == [("WARN", f"sent down alert for {url}")]
        assert read_state(state)[url]["online"] is False
        assert len(server.messages()) == 2


def test_state_file_deleted_between_cycles_counts_as_unseen(siteward, smtp, nginx):
    server = smtp()
    down, up = nginx.url(nginx.site(up=False)), nginx.url(nginx.site())
    write_targets("urls.md", server.port, [{"url": down}, {"url": up}])
    state = siteward.directory / "state.json"
    process = siteward.start("-i", "2", *FAST, "--state", state)
    process.wait_for("sleeping for 2 seconds")
    assert len(read_state(state)) == 2
    state.unlink()
    process.wait_for("sleeping for 2 seconds", count=2)
    result = process.stop_in_pause()

    cycle = [("WARN", f"DOWN {down} (HEAD returned HTTP 404 Not Found)"),
             ("WARN", f"sent down alert for {down}"),
             ("INFO", f"UP   {up} (HEAD returned HTTP 200 OK)"),
             ("INFO", "sleeping for 2 seconds")]
    assert result.log[:8] == cycle * 2
    assert len(server.messages()) == 2
    assert sorted(read_state(state)) == sorted([down, up])
