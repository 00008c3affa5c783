"""The alert mail as real mail servers need it, through the real binary: a
Message-ID on every mail, and a server that takes the mail but never answers
QUIT holding neither a --once run nor the loop."""
import re
import socket

import pytest

from conftest import free_port, write_targets

FAST = ("--timeout-seconds", "1", "--retries", "0")
MESSAGE_ID = re.compile(r"^<[0-9a-f]{32}@([^>]+)>$")


def down_url(name):
    return f"http://127.0.0.1:{free_port()}/{name}"


def test_every_mail_has_its_own_message_id_at_the_senders_domain(siteward, smtp):
    server = smtp()
    urls = [down_url("a"), down_url("b")]
    write_targets("urls.md", server.port, [{"url": url} for url in urls],
                  from_address="watch@alerts.example.org")

    result = siteward.once(*FAST)

    assert [m for _, m in result.log if m.startswith("sent")] == [
        f"sent down alert for {url}" for url in urls]
    ids = []
    for message in server.messages():
        [value] = message["mail"].get_all("Message-ID")
        match = MESSAGE_ID.match(value)
        assert match, value
        assert match.group(1) == "alerts.example.org"
        ids.append(value)
    assert len(set(ids)) == 2, ids


def test_once_run_ends_soon_when_quit_is_never_answered(siteward, smtp):
    server = smtp(silent_at="quit")
    url = down_url("quit")
    write_targets("urls.md", server.port, [{"url": url}])

    # Waiting for the reply to QUIT would keep the process for 300 s.
    result = siteward.once(*FAST, timeout=60)

    assert (result.returncode, result.stderr) == (0, "")
    assert result.log[-1] == ("WARN", f"sent down alert for {url}")
    assert len(server.events("quit")) == 1, "QUIT is still sent"
    assert len(server.messages()) == 1


def test_loop_pauses_soon_after_a_mail_whose_quit_is_never_answered(siteward, smtp):
    server = smtp(silent_at="quit")
    url = down_url("loop")
    write_targets("urls.md", server.port, [{"url": url}])

    process = siteward.start("-i", "3600", *FAST)
    process.wait_for("sleeping for 3600 seconds")
    result = process.stop_in_pause()

    assert result.log[-3:] == [("WARN", f"sent down alert for {url}"),
                               ("INFO", "sleeping for 3600 seconds"),
                               ("INFO", "shutdown requested")]
    assert result.returncode == 0


def default_ehlo_name():
    name = socket.gethostname()
    return name if re.fullmatch(r"[A-Za-z0-9._-]+", name) else "[127.0.0.1]"


@pytest.mark.parametrize("source", ["settings line", "environment", ".env", None])
def test_ehlo_names_smtp_helo_name_from_wherever_it_is_set(siteward, smtp, source):
    server = smtp()
    url = down_url("helo")
    helo = "monitor.example.net"
    settings = [f"SMTP_HELO_NAME={helo}"] if source == "settings line" else []
    write_targets("urls.md", server.port, [{"url": url}], settings=settings)
    if source == ".env":
        (siteward.directory / ".env").write_text(f"SMTP_HELO_NAME={helo}\n")
    env = {"SMTP_HELO_NAME": helo} if source == "environment" else None

    result = siteward.once(*FAST, env=env)

    assert ("WARN", f"sent down alert for {url}") in result.log
    expected = helo if source else default_ehlo_name()
    # Before STARTTLS and again after it.
    assert [(e["name"], e["tls"]) for e in server.events("ehlo")] == [
        (expected, False), (expected, True)]


def test_a_helo_name_that_is_no_domain_fails_the_cycle(siteward, smtp):
    server = smtp()
    write_targets("urls.md", server.port, [{"url": down_url("helo")}],
                  settings=["SMTP_HELO_NAME=monitor host"])
    result = siteward.once(*FAST)
    assert result.log == [("ERROR", "SMTP_HELO_NAME must be a domain name such as "
                                    "mail.example.com or an address literal such as "
                                    "[192.0.2.1]")]
    assert server.events("connect") == []
