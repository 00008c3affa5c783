"""Security properties through the real binary: no secret in any output, no
header injection, no mail without TLS, and odd text kept exactly in the
state file."""
import base64
import re
import urllib.parse

import pytest

from conftest import free_port, read_state, state_text, unique, write_targets

FAST = ("--timeout-seconds", "2", "--retries", "0")
USER = "alerts"
PASSWORD = "Pa55-w0rd!n0t-for-logs"

LEVELS = [None, "trace", "debug", "info", "off", "curl=trace", "curl=debug", "siteward=trace",
          "trace,curl=trace,siteward=trace"]
CURL_TRACED = {"trace", "debug", "curl=trace", "curl=debug", "trace,curl=trace,siteward=trace"}
# id: (what the server accepts, mechanisms it does not offer, whether the mail goes out)
LOGINS = {
    "PLAIN": (f"{USER}:{PASSWORD}", [], True),
    "LOGIN": (f"{USER}:{PASSWORD}", ["PLAIN"], True),
    "refused": (f"{USER}:another-password", [], False),
}


def b64(text):
    return base64.b64encode(text.encode()).decode()


def secrets(ca_file):
    """Texts that must never be printed: the password in every form the
    protocol carries it, and the extra CA file's content."""
    found = [PASSWORD, b64(PASSWORD), b64(f"\0{USER}\0{PASSWORD}"),
             b64(f"{USER}\0{USER}\0{PASSWORD}"), urllib.parse.quote(PASSWORD)]
    pem = ca_file.read_text()
    found += [line for line in pem.splitlines() if line and not line.startswith("-----")]
    return found


@pytest.mark.parametrize("level", LEVELS, ids=[str(level) for level in LEVELS])
@pytest.mark.parametrize("accepted, excluded, delivered", LOGINS.values(), ids=LOGINS.keys())
def test_no_secret_in_any_output_at_any_log_level(siteward, smtp, nginx, certs, level, accepted,
                                                   excluded, delivered):
    server = smtp(user=accepted, exclude_auth=excluded)
    # An HTTPS target checked against the extra CA, found down, so a mail goes out.
    url = f"https://127.0.0.1:{nginx.trusted_port}{nginx.site(up=False)}"
    write_targets("urls.md", server.port, [{"url": url}])
    env = {"SMTP_USERNAME": USER, "SMTP_PASSWORD": PASSWORD, "SITEWARD_LOG": level}

    result = siteward.once(*FAST, env=env)

    assert result.returncode == 0
    assert result.log[0] == ("WARN", f"DOWN {url} (HEAD returned HTTP 404 Not Found)")
    if delivered:
        assert result.log[1] == ("WARN", f"sent down alert for {url}")
        assert len(server.messages()) == 1
    else:
        assert result.log[1] == ("ERROR", f"failed to send down alert for {url}: failed to send "
                                 "alert email: Login denied; the server said: 535 5.7.8 "
                                 "Authentication credentials invalid")
    assert server.events("auth"), "a login was made"
    output = result.stdout + result.stderr
    for secret in secrets(certs.trusted_ca):
        assert secret not in output, f"{secret!r} was printed"
    if level in CURL_TRACED:
        assert " curl: " in result.stdout, "the traces that could leak were on"


def header_block(raw):
    """The message's top-level header lines, folded lines joined."""
    head = raw.split(b"\r\n\r\n", 1)[0].decode("ascii")
    return re.sub(r"\r\n[ \t]", " ", head).split("\r\n")


INJECTIONS = {
    "CR LF in the display name": ({"SMTP_FROM_NAME": "Ops\r\nBcc: intruder@example.com"},
                                  "Down", "ops@example.com"),
    "LF in the display name": ({"SMTP_FROM_NAME": "Ops\nSubject: forged"},
                               "Down", "ops@example.com"),
    "CR in the subject": ({}, "Down\rBcc: intruder@example.com", "ops@example.com"),
    "CR in a recipient": ({}, "Down", "ops@example.com\rBcc: intruder@example.com"),
    "CR in a recipient's name": ({}, "Down", '"Ops\rBcc: intruder@example.com" <ops@example.com>'),
}


@pytest.mark.parametrize("env, subject, to", INJECTIONS.values(), ids=INJECTIONS.keys())
def test_no_header_injection(siteward, smtp, env, subject, to):
    server = smtp()
    url = f"http://127.0.0.1:{free_port()}/"
    write_targets("urls.md", server.port, [{"url": url, "subject": subject, "to": to}])

    result = siteward.once(*FAST, env=env)

    assert result.returncode == 0
    for message in server.messages():
        assert message["rcpt_tos"] == ["ops@example.com"]
        names = [line.split(":", 1)[0] for line in header_block(message["raw"])]
        assert sorted(names) == sorted(
            ["Date", "Message-ID", "From", "To", "Subject", "MIME-Version", "Content-Type"]), names
    if not server.messages():
        # A recipient that is not one mailbox is refused before anything is sent.
        assert result.log[-1][0] == "ERROR"
        assert result.log[-1][1].startswith("invalid recipient email address: ")
        assert server.events() == []


def test_mail_is_never_sent_without_tls(siteward, smtp):
    server = smtp(tls=None, user=f"{USER}:{PASSWORD}")
    url = f"http://127.0.0.1:{free_port()}/"
    write_targets("urls.md", server.port, [{"url": url}])

    result = siteward.once(*FAST, env={"SMTP_USERNAME": USER, "SMTP_PASSWORD": PASSWORD})

    assert result.log[-1] == ("ERROR", f"failed to send down alert for {url}: failed to send alert "
                                       "email: STARTTLS not supported.")
    kinds = [event["event"] for event in server.events()]
    assert "connect" in kinds
    assert not {"auth", "mail", "message"} & set(kinds), kinds
    assert all(not event["tls"] for event in server.events("ehlo"))


ODD_ENTRIES = {
    "http://example.com/ctl\u0001\u001f\u007f": {
        "online": False, "last_checked": "2024-03-05T07:08:09Z",
        "last_detail": "bell\u0007 escape\u001b[31m nul\u0000 end"},
    'http://example.com/"quoted"\\back\\slash': {
        "online": True, "last_checked": "2024-03-05T07:08:09.500Z",
        "last_detail": 'said "no" \\ twice'},
    "http://example.com/ünïcødé/日本/😀": {
        "online": True, "last_checked": "2024-03-05T07:08:09.000001Z",
        "last_detail": "Ünïcode ☃ 😀 \u2028 \u00a0 \ufeff"},
    "http://example.com/line\nbreak\ttab\rcr\bbs\fff": {
        "online": False, "last_checked": "2024-03-05T07:08:09.000000001Z",
        "last_detail": "two\nlines\r\n"},
    "HTTP://EXAMPLE.COM/case": {
        "online": True, "last_checked": "1970-01-01T00:00:00.123456789Z", "last_detail": ""},
    "http://example.com/case": {
        "online": False, "last_checked": "2200-12-31T23:59:59.999999999Z", "last_detail": " "},
    "": {"online": True, "last_checked": "2000-02-29T12:00:00Z", "last_detail": "empty key"},
}


def printable(text):
    return re.sub(r"[\x00-\x08\x0a-\x1f\x7f]", "?", text)


def test_odd_text_survives_the_state_file_byte_for_byte(siteward, smtp, nginx):
    server = smtp()
    odd_up = nginx.url(nginx.site()) + '?q="quoted"&u=ünï&b=\\'
    odd_down = f"http://127.0.0.1:{free_port()}/\x1b[31mred\x01\"q\"\\ü\ra"
    # Refused, so the detail holds the URL as the HTTP client writes it.
    odd_refused = f"http://127.0.0.1:{free_port()}/\"q\"/ü?x=\\"
    write_targets("urls.md", server.port,
                  [{"url": odd_up}, {"url": odd_down}, {"url": odd_refused}])
    state = siteward.directory / "state.json"
    state.write_text(state_text(ODD_ENTRIES), encoding="utf-8")

    first = siteward.once(*FAST, "--state", state)
    second = siteward.once(*FAST, "--state", state)

    # The odd targets' keys are found again byte for byte: one mail each only.
    assert len(server.messages()) == 2
    assert [m for _, m in second.log if m.startswith("sent")] == []
    urls = read_state(state)  # exact layout, escapes included
    assert {key: urls[key] for key in ODD_ENTRIES} == ODD_ENTRIES
    assert sorted(urls) == sorted([*ODD_ENTRIES, odd_up, odd_down, odd_refused])
    # What the log shows is what was stored, control characters aside.
    for url in (odd_up, odd_down, odd_refused):
        [line] = [m for _, m in first.log if m.startswith(("UP   ", "DOWN ")) and
                  printable(url) in m]
        assert line.endswith(f" ({printable(urls[url]['last_detail'])})")


# A webhook's URL in each shape that hides a secret somewhere else: the key
# and the query are what must never be shown; curl sends the path without
# its dot segments and the query without its fragment.
HOOK_SHAPES = {
    "user-info and query": "/flaky/{key}/0?token={query}",
    "fragment after the query": "/flaky/{key}/0?token={query}#room",
    "dot segment before the token": "/flaky/../flaky/{key}/0?token={query}",
}
SECRET_LEVELS = [None, "debug", "trace", "curl=debug", "curl=trace"]  # None: no curl lines


@pytest.mark.parametrize("level", SECRET_LEVELS, ids=[str(level) for level in SECRET_LEVELS])
@pytest.mark.parametrize("shape", HOOK_SHAPES.values(), ids=HOOK_SHAPES.keys())
def test_no_webhook_or_heartbeat_secret_at_any_log_level(siteward, smtp, scripted_http, level,
                                                         shape):
    server = smtp()
    key, query, user = unique("hookkey"), unique("hookquery"), unique("hookuser")
    beat_key, beat_query = unique("beatkey"), unique("beatquery")
    hook = scripted_http.url(shape.format(key=key, query=query)).replace(
        "://", f"://{user}:pa55word@")
    beat = scripted_http.url(f"/status/200/{beat_key}?k={beat_query}")
    target = scripted_http.url(f"/status/503/{unique('down')}")
    write_targets("urls.md", server.port, [{"url": target}], settings=[f"WEBHOOK_URL={hook}"])

    result = siteward.once(*FAST, "--heartbeat-url", beat, env={"SITEWARD_LOG": level})

    assert (result.returncode, result.stderr) == (0, "")
    assert len(scripted_http.posts(f"/flaky/{key}/0")) == 1
    assert scripted_http.hits(f"/status/200/{beat_key}") == (0, 1)
    for secret in (key, query, user, "pa55word", beat_key, beat_query):
        assert [line for line in result.stdout.splitlines() if secret in line] == []
    if level is not None:
        assert " curl: > POST [redacted] HTTP/1.1" in result.stdout
        assert " curl: > GET [redacted] HTTP/1.1" in result.stdout
