"""One check cycle through the real binary: real HTTP targets (nginx), the
recording SMTP server with STARTTLS, the state file on disk."""
import re
from datetime import datetime

import pytest

from conftest import body_text, read_state, state_text, unique, write_targets

UP_DETAIL = "HEAD returned HTTP 200 OK"
NOT_FOUND = "HEAD returned HTTP 404 Not Found"
FAST = ("--timeout-seconds", "3", "--retries", "0")
DETECTED = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def instant(text):
    """An RFC 3339 time of the state file or the mail as a comparable value (to the nanosecond)."""
    match = re.match(r"^(.{19})(?:\.(\d+))?(Z|\+00:00)$", text)
    whole = datetime.fromisoformat(match.group(1) + "+00:00")
    return int(whole.timestamp()) * 10**9 + int((match.group(2) or "0").ljust(9, "0"))


def mail_fields(body):
    """The labelled lines at the end of an alert mail's text."""
    return dict(line.split(": ", 1) for line in body.splitlines() if ": " in line)


def test_first_run_logs_up_lines_only_and_creates_the_state(siteward, nginx, smtp):
    server = smtp()
    urls = [nginx.url(nginx.site()), f"https://127.0.0.1:{nginx.trusted_port}{nginx.site()}",
            nginx.url(nginx.site())]
    write_targets("urls.md", server.port, [{"url": url} for url in urls])

    result = siteward.once(*FAST, "--state", "state.json")

    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [("INFO", f"UP   {url} ({UP_DETAIL})") for url in urls]
    state = read_state(siteward.directory / "state.json")
    assert list(state) == sorted(urls)
    assert all(entry["online"] and entry["last_detail"] == UP_DETAIL for entry in state.values())
    # Recorded in file order, each after its probe.
    stamps = [instant(state[url]["last_checked"]) for url in urls]
    assert stamps == sorted(stamps)
    assert server.events() == [], "no mail, not even a connection"


def test_empty_state_of_one_entry_has_the_nine_line_layout(siteward, nginx, smtp):
    url = nginx.url(nginx.site())
    write_targets("urls.md", smtp().port, [{"url": url}])
    assert siteward.once(*FAST, "--state", "state.json").returncode == 0
    lines = (siteward.directory / "state.json").read_text().split("\n")
    assert len(lines) == 9
    assert lines[:3] == ["{", '  "urls": {', f'    "{url}": {{']
    assert lines[3] == '      "online": true,'
    assert re.fullmatch(r'      "last_checked": "[^"]+Z",', lines[4])
    assert lines[5:] == [f'      "last_detail": "{UP_DETAIL}"', "    }", "  }", "}"]


def test_target_going_down_is_mailed_once(siteward, nginx, smtp):
    server = smtp()
    steady, shop = nginx.url(nginx.site()), nginx.site()
    shop_url = nginx.url(shop)
    write_targets("urls.md", server.port, [
        {"url": steady, "name": "Steady"},
        {"url": shop_url, "name": "Web shop", "subject": "Web shop is down",
         "to": "ops@example.com, Team Lead <lead@example.com>",
         "body": "The shop does not answer.\n  Please look at it."},
    ], settings=["SMTP_FROM_NAME=Site Watch"])
    assert siteward.once(*FAST).log == [("INFO", f"UP   {steady} ({UP_DETAIL})"),
                                        ("INFO", f"UP   {shop_url} ({UP_DETAIL})")]

    nginx.set(shop, up=False)
    result = siteward.once(*FAST)

    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [("INFO", f"UP   {steady} ({UP_DETAIL})"),
                          ("WARN", f"DOWN {shop_url} ({NOT_FOUND})"),
                          ("WARN", f"sent down alert for {shop_url}")]
    [message] = server.messages()
    assert message["tls"] is True
    assert message["mail_from"] == "siteward@example.com"
    assert message["rcpt_tos"] == ["ops@example.com", "lead@example.com"]
    mail = message["mail"]
    assert sorted(mail.keys()) == sorted(
        ["Date", "Message-ID", "From", "To", "Subject", "MIME-Version", "Content-Type"])
    assert mail["From"] == "Site Watch <siteward@example.com>"
    assert [(a.display_name, a.addr_spec) for a in mail["To"].addresses] == [
        ("", "ops@example.com"), ("Team Lead", "lead@example.com")]
    assert mail["Subject"] == "Web shop is down"
    assert mail.get_content_type() == "multipart/alternative"
    [part] = mail.iter_parts()
    assert (part.get_content_type(), part.get_content_charset()) == ("text/plain", "utf-8")
    assert b"\r\nContent-Type: text/plain; charset=utf-8\r\n" in message["raw"]
    body = body_text(mail)
    detected = mail_fields(body)["Detected"]
    assert DETECTED.match(detected)
    assert body == ("The shop does not answer.\n  Please look at it.\n\n"
                    f"URL: {shop_url}\nMonitor target: Web shop\nDetected: {detected}\n"
                    f"Reason: {NOT_FOUND}\n")
    state = read_state(siteward.directory / ".monitor-state.json")
    assert state[shop_url]["online"] is False
    assert state[shop_url]["last_detail"] == NOT_FOUND
    assert instant(detected) <= instant(state[shop_url]["last_checked"])

    # Still down: logged, recorded again, but no second mail.
    again = siteward.once(*FAST)
    assert again.log == [("INFO", f"UP   {steady} ({UP_DETAIL})"),
                         ("WARN", f"DOWN {shop_url} ({NOT_FOUND})")]
    assert len(server.messages()) == 1
    later = read_state(siteward.directory / ".monitor-state.json")
    assert instant(later[shop_url]["last_checked"]) > instant(state[shop_url]["last_checked"])


def test_unseen_target_that_is_down_is_mailed_on_its_first_check(siteward, nginx, smtp):
    server = smtp()
    url = nginx.url(nginx.site(up=False))
    write_targets("urls.md", server.port, [{"url": url}])
    result = siteward.once(*FAST)
    assert result.log == [("WARN", f"DOWN {url} ({NOT_FOUND})"),
                          ("WARN", f"sent down alert for {url}")]
    assert len(server.messages()) == 1


ONLINE_ALERTS = {
    "none": ({}, None),
    "default body, down recipients": (
        {"online_subject": "Shop is back"},
        ("Shop is back", ["ops@example.com", "lead@example.com"], "{url} is back online.")),
    "own recipients and body": (
        {"online_subject": "Shop is back", "online_to": "team@example.org",
         "online_body": "Orders can be taken again."},
        ("Shop is back", ["team@example.org"], "Orders can be taken again.")),
}


@pytest.mark.parametrize("fields, expected", ONLINE_ALERTS.values(), ids=ONLINE_ALERTS.keys())
def test_target_coming_back_up(siteward, nginx, smtp, fields, expected):
    server = smtp()
    url = nginx.url(nginx.site())
    write_targets("urls.md", server.port, [
        {"url": url, "name": "Shop", "to": "ops@example.com, lead@example.com", **fields}])
    (siteward.directory / ".monitor-state.json").write_text(state_text({url: {
        "online": False, "last_checked": "2024-03-05T07:08:09Z", "last_detail": NOT_FOUND}}))

    result = siteward.once(*FAST)

    assert (result.returncode, result.stderr) == (0, "")
    if expected is None:
        assert result.log == [
            ("INFO", f"UP   {url} ({UP_DETAIL})"),
            ("INFO", f"no online alert configured for {url}; state changed back to up")]
        assert server.events() == []
    else:
        subject, recipients, text = expected
        assert result.log == [("INFO", f"UP   {url} ({UP_DETAIL})"),
                              ("WARN", f"sent online alert for {url}")]
        [message] = server.messages()
        assert message["rcpt_tos"] == recipients
        assert message["mail"]["Subject"] == subject
        body = body_text(message["mail"])
        assert body == (f"{text.format(url=url)}\n\nURL: {url}\nMonitor target: Shop\n"
                        f"Detected: {mail_fields(body)['Detected']}\nReason: {UP_DETAIL}\n")
    state = read_state(siteward.directory / ".monitor-state.json")
    assert state[url]["online"] is True
    assert state[url]["last_detail"] == UP_DETAIL


RETRIES = {
    # --retries, failed answers before a 200, the log line's verdict and detail
    "two retries reach the third answer": (2, 2, "UP  ", UP_DETAIL),
    "one retry stops at the second": (1, 2, "DOWN", "HEAD returned HTTP 503 Service Unavailable"),
}


@pytest.mark.parametrize("retries, failures, verdict, detail", RETRIES.values(),
                         ids=RETRIES.keys())
def test_retries_follow_the_option_two_seconds_apart(siteward, scripted_http, retries, failures,
                                                     verdict, detail):
    path = f"/flaky/{unique('retries')}/{failures}"
    url = scripted_http.url(path)
    write_targets("urls.md", 1, [{"url": url}])

    result = siteward.once("--timeout-seconds", "5", "--retries", retries, "--dry-run")

    assert (result.returncode, result.stderr) == (0, "")
    assert result.log[0] == ("INFO" if verdict == "UP  " else "WARN", f"{verdict} {url} ({detail})")
    assert scripted_http.hits(path) == (retries + 1, 0)
    arrivals = scripted_http.times(path)
    gaps = [later - earlier for earlier, later in zip(arrivals, arrivals[1:])]
    # The pause is 2 seconds; an answer takes a few milliseconds on loopback.
    assert all(1.95 <= gap < 3.5 for gap in gaps), gaps


TIME_LIMITS = {
    # --timeout-seconds against a target that answers after 3 seconds
    "1 s runs out": ("1", False),
    "5 s waits for it": ("5", True),
}


@pytest.mark.parametrize("limit, online", TIME_LIMITS.values(), ids=TIME_LIMITS.keys())
def test_time_limit_follows_the_option(siteward, scripted_http, limit, online):
    path = f"/slow/3/{unique('limit')}"
    url = scripted_http.url(path)
    write_targets("urls.md", 1, [{"url": url}])

    result = siteward.once("--timeout-seconds", limit, "--retries", "0", "--dry-run")

    assert (result.returncode, result.stderr) == (0, "")
    if online:
        assert result.log == [("INFO", f"UP   {url} ({UP_DETAIL})")]
    else:
        failed = f"error sending request for url ({url})"
        assert result.log[0] == (
            "WARN", f"DOWN {url} (GET request failed after HEAD request failed: {failed}: {failed})")


def test_dry_run_sends_nothing_but_stores_the_transition(siteward, nginx, smtp):
    server = smtp()
    url = nginx.url(nginx.site(up=False))
    write_targets("urls.md", server.port, [{"url": url}])

    result = siteward.once(*FAST, "--dry-run")

    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [("WARN", f"DOWN {url} ({NOT_FOUND})"),
                          ("WARN", f"dry run: would send down alert for {url}")]
    state = read_state(siteward.directory / ".monitor-state.json")
    assert state[url]["online"] is False
    # A normal run afterwards finds the transition stored: no mail later either.
    assert siteward.once(*FAST).log == [("WARN", f"DOWN {url} ({NOT_FOUND})")]
    assert server.events() == []


def test_dry_run_needs_no_mail_server_nor_valid_addresses(siteward, nginx):
    url = nginx.url(nginx.site(up=False))
    write_targets("urls.md", 1, [{"url": url, "to": "not an address"}],
                  from_address="Display <also@wrong>")
    result = siteward.once(*FAST, "--dry-run")
    assert result.log == [("WARN", f"DOWN {url} ({NOT_FOUND})"),
                          ("WARN", f"dry run: would send down alert for {url}")]


def test_once_with_missing_target_file_logs_one_error_and_exits_0(siteward):
    result = siteward.once("--config", "missing.md", "--state", "state.json")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [
        ("ERROR", "failed to read config file missing.md: No such file or directory")]
    assert list(siteward.directory.iterdir()) == []


def test_a_mistyped_key_is_named_with_its_line(siteward, smtp):
    write_targets("urls.md", smtp().port, [])
    with open(siteward.directory / "urls.md", "a") as targets:
        targets.write("\n---\n## Shop\n- URL: http://127.0.0.1:1/shop\n- Subjcet: Shop down\n"
                      "- To: ops@example.com\n- Body:\ngone\n")
    lines = (siteward.directory / "urls.md").read_text().splitlines()
    typo = lines.index("- Subjcet: Shop down") + 1
    result = siteward.once("--state", "state.json")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [
        ("ERROR", "missing Subject field for http://127.0.0.1:1/shop (urls.md line "
                  f"{typo}: did you mean 'Subject:' for 'Subjcet:'?)")]
    assert not (siteward.directory / "state.json").exists()


def test_target_file_without_entries_fails_the_cycle(siteward, smtp):
    write_targets("urls.md", smtp().port, [])
    (siteward.directory / "notes.md").write_text("SMTP_SERVER=127.0.0.1\n\n---\n## No url\n")
    for config in ["urls.md", "notes.md"]:
        result = siteward.once("--config", config, "--state", "state.json",
                               env={"SMTP_FROM_ADDRESS": "a@example.com"})
        assert (result.returncode, result.stderr) == (0, "")
        assert result.log == [("ERROR", f"no URL entries found in {config}")]
    assert not (siteward.directory / "state.json").exists()


@pytest.mark.parametrize("mode", [["--once"], []], ids=["once", "loop"])
def test_http_client_that_cannot_be_built_ends_the_program(siteward, smtp, mode):
    missing = siteward.directory / "no-such-ca.pem"
    write_targets("urls.md", smtp().port, [{"url": "http://127.0.0.1:1/"}])
    process = siteward.start(*mode, "-i", "1", env={"SITEWARD_EXTRA_CA_CERTS": str(missing)})
    result = process.finish()
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (
        "Error: failed to build HTTP client\n\nCaused by:\n"
        f"    0: failed to read SITEWARD_EXTRA_CA_CERTS file {missing}\n"
        "    1: No such file or directory\n")
    assert not (siteward.directory / ".monitor-state.json").exists()
