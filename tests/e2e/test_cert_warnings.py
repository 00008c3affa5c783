"""Certificate expiry warnings through the real binary: HTTPS servers on
127.0.0.1 with certificates of the trusted test CA whose notAfter is set at
test time, and the real SMTP server for the mails."""
import datetime
import json
import os
import pathlib
import subprocess

import pytest

from conftest import ScriptedHttp, body_text, read_state, state_text, write_targets

FAST = ("--timeout-seconds", "5", "--retries", "0")
WARN = ("--cert-warn-days", "14")
DAY = datetime.timedelta(days=1)
ISSUER = "CN=siteward e2e CA trusted"


class Leaves:
    """Server certificates for 127.0.0.1 signed by the trusted test CA, each
    with the notAfter asked for (to the second)."""

    def __init__(self, certs, directory):
        self.ca, self.ca_key = certs.trusted_ca, certs.directory / "trusted-ca.key"
        self.directory = directory
        (directory / "index.txt").touch()
        (directory / "ca.cnf").write_text(
            "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\n"
            "rand_serial = yes\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
            "[any]\ncommonName = supplied\n")
        (directory / "leaf.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                            "basicConstraints=CA:FALSE\n"
                                            "extendedKeyUsage=serverAuth\n")
        self._count = 0

    def make(self, left, cert=None, key=None):
        """(certificate, key, notAfter) of a new certificate that expires `left`
        from now, written to `cert` and `key` when given."""
        self._count += 1
        base = self.directory / f"leaf-{self._count}"
        cert, key = cert or base.with_suffix(".pem"), key or base.with_suffix(".key")
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        not_after = now + left
        stamp = "%Y%m%d%H%M%SZ"
        request = base.with_suffix(".csr")
        self.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", request])
        signed = base.with_suffix(".new.pem")
        self.run(["openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", self.ca, "-keyfile",
             self.ca_key, "-in", request, "-out", signed, "-notext", "-extfile", "leaf.ext",
             "-startdate", (now - DAY).strftime(stamp), "-enddate", not_after.strftime(stamp)])
        # Replaced whole, so a server reading it for a connection never sees half a file.
        os.replace(signed, cert)
        return cert, key, not_after

    def run(self, command):
        subprocess.run([str(c) for c in command], check=True, cwd=self.directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def leaves(certs, tmp_path_factory):
    return Leaves(certs, tmp_path_factory.mktemp("leaves"))


@pytest.fixture
def https(leaves):
    """Starts HTTPS servers: https(left) serves a new certificate that
    expires `left` from now; returns (server, notAfter)."""
    started = []

    def start(left, reload_cert=False):
        cert, key, not_after = leaves.make(left)
        server = ScriptedHttp(cert, key, reload_cert=reload_cert)
        server.files = (cert, key)
        started.append(server)
        return server, not_after

    yield start
    for server in started:
        server.stop()


def rfc3339(moment, zulu=True):
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + ("Z" if zulu else "+00:00")


def warning_line(server, not_after, days):
    """The WARN line; `days` a number of days, or the words for less than two."""
    words = f"in {days} days" if isinstance(days, int) else days
    return ("WARN", f"certificate of 127.0.0.1:{server.port} expires {rfc3339(not_after)} "
                    f"({words})")


def entries(path):
    """The state file's URL entries, after checking that it is in the writer's layout."""
    text = pathlib.Path(path).read_text(encoding="utf-8")
    urls = json.loads(text)["urls"]
    assert text == state_text(urls)
    return urls


def warned(not_after, stage):
    return {"not_after": rfc3339(not_after), "stage": stage}


def test_logs_and_mails_once_per_certificate_entering_the_window(siteward, smtp, https):
    server, not_after = https(3 * DAY + datetime.timedelta(hours=1))
    mail_server = smtp()
    url = server.url("/status/200")
    write_targets("urls.md", mail_server.port, [{"url": url, "name": "Shop",
                                                 "to": "ops@example.com, web@example.com"}])
    host = f"127.0.0.1:{server.port}"

    first = siteward.once(*FAST, *WARN)
    second = siteward.once(*FAST, *WARN)

    for result in (first, second):
        assert result.returncode == 0, result.stderr
        assert warning_line(server, not_after, 3) in result.log
    assert ("WARN", f"sent certificate alert for {url}") in first.log
    assert not any("alert" in text for _, text in second.log), second.log
    messages = mail_server.messages()
    assert len(messages) == 1
    mail = messages[0]["mail"]
    assert mail["Subject"] == f"Certificate of {host} expires in 3 days"
    assert sorted(messages[0]["rcpt_tos"]) == ["ops@example.com", "web@example.com"]
    assert body_text(mail) == (
        f"The certificate of {host} expires in 3 days.\n\nURL: {url}\nMonitor target: Shop\n"
        f"Host: {host}\nExpires: {rfc3339(not_after, zulu=False)}\nIssuer: {ISSUER}\n")
    entry = entries(".monitor-state.json")[url]
    assert entry["online"] is True
    assert list(entry) == ["online", "last_checked", "last_detail", "cert_warned"]
    assert entry["cert_warned"] == warned(not_after, "window")


# stage stored before the run -> whether the last-day mail goes out, and the stage after it
LAST_DAY = {
    "never warned": (None, True),
    "window mail sent days ago": ("window", True),
    "last-day mail already sent": ("last_day", False),
}


@pytest.mark.parametrize("stored, mailed", LAST_DAY.values(), ids=LAST_DAY.keys())
def test_one_more_mail_when_less_than_a_day_remains(siteward, smtp, https, stored, mailed):
    server, not_after = https(datetime.timedelta(hours=12, minutes=30))
    mail_server = smtp()
    url = server.url("/status/200")
    write_targets("urls.md", mail_server.port, [{"url": url}])
    if stored:
        record = {"online": True, "last_checked": "2025-01-01T00:00:00Z", "last_detail": "x",
                  "cert_warned": warned(not_after, stored)}
        pathlib.Path(".monitor-state.json").write_text(state_text({url: record}))

    result = siteward.once(*FAST, *WARN)

    assert result.returncode == 0, result.stderr
    assert warning_line(server, not_after, "in 12 hours") in result.log
    subjects = [m["mail"]["Subject"] for m in mail_server.messages()]
    expected = f"Certificate of 127.0.0.1:{server.port} expires in 12 hours"
    assert subjects == ([expected] if mailed else [])
    assert entries(".monitor-state.json")[url]["cert_warned"] == warned(not_after, "last_day")


# --cert-warn-days given (none: left out), certificate's remaining time
OUTSIDE = {
    "outside the window": (["--cert-warn-days", "14"], 40 * DAY),
    "option left out": ([], 3 * DAY),
    "option 0": (["--cert-warn-days", "0"], 3 * DAY),
}


@pytest.mark.parametrize("option, left", OUTSIDE.values(), ids=OUTSIDE.keys())
def test_nothing_for_a_certificate_outside_the_window(siteward, smtp, https, option, left):
    server, _ = https(left)
    mail_server = smtp()
    url = server.url("/status/200")
    write_targets("urls.md", mail_server.port, [{"url": url}])

    result = siteward.once(*FAST, *option)

    assert result.returncode == 0, result.stderr
    assert result.log == [("INFO", f"UP   {url} (HEAD returned HTTP 200 OK)")]
    assert mail_server.messages() == []
    assert list(read_state(".monitor-state.json")) == [url]  # the three members of today


def test_renewed_certificate_starts_afresh(siteward, smtp, https, leaves):
    server, old_expiry = https(2 * DAY + datetime.timedelta(hours=1), reload_cert=True)
    mail_server = smtp()
    url = server.url("/status/200")
    write_targets("urls.md", mail_server.port, [{"url": url}])
    assert siteward.once(*FAST, *WARN).returncode == 0
    _, _, new_expiry = leaves.make(5 * DAY + datetime.timedelta(hours=1), *server.files)

    result = siteward.once(*FAST, *WARN)

    assert warning_line(server, new_expiry, 5) in result.log
    host = f"127.0.0.1:{server.port}"
    assert [m["mail"]["Subject"] for m in mail_server.messages()] == [
        f"Certificate of {host} expires in 2 days", f"Certificate of {host} expires in 5 days"]
    assert entries(".monitor-state.json")[url]["cert_warned"] == warned(new_expiry, "window")
    assert old_expiry != new_expiry


def test_after_a_redirect_the_final_hosts_certificate(siteward, smtp, https):
    first, _ = https(60 * DAY)
    final, not_after = https(3 * DAY + datetime.timedelta(hours=1))
    mail_server = smtp()
    url = first.url("/redirect-to?" + final.url("/status/200"))
    write_targets("urls.md", mail_server.port, [{"url": url}])

    result = siteward.once(*FAST, *WARN)

    assert [line for line in result.log if line[1].startswith("certificate of")] == [
        warning_line(final, not_after, 3)]
    assert [m["mail"]["Subject"] for m in mail_server.messages()] == [
        f"Certificate of 127.0.0.1:{final.port} expires in 3 days"]


def test_two_targets_on_one_host_one_line_and_a_mail_each(siteward, smtp, https):
    server, not_after = https(3 * DAY + datetime.timedelta(hours=1))
    mail_server = smtp()
    urls = [server.url("/status/200"), server.url("/status/503")]
    write_targets("urls.md", mail_server.port, [{"url": urls[0], "to": "a@example.com"},
                                                {"url": urls[1], "to": "b@example.com"}])

    result = siteward.once(*FAST, *WARN, "--jobs", "2")

    assert result.log.count(warning_line(server, not_after, 3)) == 1
    certificate_mails = [m for m in mail_server.messages()
                         if m["mail"]["Subject"].startswith("Certificate of")]
    assert [m["rcpt_tos"] for m in certificate_mails] == [["a@example.com"], ["b@example.com"]]
    state = entries(".monitor-state.json")
    assert [state[u]["online"] for u in urls] == [True, False], "the warning changes no verdict"
    assert [state[u]["cert_warned"] for u in urls] == [warned(not_after, "window")] * 2


def test_a_warning_mail_that_fails_is_tried_again_next_cycle(siteward, smtp, https):
    server, _ = https(3 * DAY + datetime.timedelta(hours=1))
    mail_server = smtp(refuse=["ops@example.com"])
    url = server.url("/status/200")
    write_targets("urls.md", mail_server.port, [{"url": url}])

    result = siteward.once(*FAST, *WARN)

    assert result.returncode == 0
    assert result.log[-1][0] == "ERROR"
    assert result.log[-1][1].startswith(f"failed to send certificate alert for {url}: "
                                        "failed to send alert email: ")
    # The up/down record is kept; what was warned is not, so the mail is due again.
    assert "cert_warned" not in entries(".monitor-state.json")[url]
    good = smtp()
    write_targets("urls.md", good.port, [{"url": url}])
    assert siteward.once(*FAST, *WARN).returncode == 0
    assert len(good.messages()) == 1


def test_through_a_proxy_the_sites_certificate_and_in_dry_run_no_mail(siteward, https,
                                                                       connect_proxy):
    server, not_after = https(3 * DAY + datetime.timedelta(hours=1))
    url = server.url("/status/200")
    write_targets("urls.md", 1, [{"url": url}])

    result = siteward.once(*FAST, *WARN, "--dry-run", env={"https_proxy": connect_proxy.url})

    assert connect_proxy.tunnels(), "the request went through the proxy"
    assert result.log[1:] == [warning_line(server, not_after, 3),
                              ("WARN", f"dry run: would send certificate alert for {url}")]
    assert entries(".monitor-state.json")[url]["cert_warned"] == warned(not_after, "window")


def until(year, month, day):
    """The time from now to the given day's last second."""
    end = datetime.datetime(year, month, day, 23, 59, 59, tzinfo=datetime.timezone.utc)
    return end - datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


@pytest.mark.parametrize("year", [9999, 2300, 2262])
def test_a_certificate_past_the_clock_range_never_warns(siteward, smtp, https, year):
    # 9999-12-31 is the date that means "no expiry"; 2262 is where a clock
    # in nanoseconds ends.
    server, _ = https(until(year, 12, 31))
    mail_server = smtp()
    url = server.url("/status/200")
    write_targets("urls.md", mail_server.port, [{"url": url}])
    for _ in range(2):
        result = siteward.once(*FAST, "--cert-warn-days", "3650")
        assert result.returncode == 0, result.stderr
        assert not any("certificate" in text for _, text in result.log), result.log
    assert mail_server.messages() == []
    assert "cert_warned" not in entries(".monitor-state.json")[url]


def test_certificates_presented_in_turn_are_each_mailed_once(siteward, smtp, https, leaves):
    # Backends halfway through a rollout: the old certificate and its renewal,
    # one per connection in turn.
    server, _ = https(3 * DAY, reload_cert=True)
    served_cert, served_key = server.files
    old = leaves.make(3 * DAY + datetime.timedelta(hours=1))
    new = leaves.make(10 * DAY + datetime.timedelta(hours=1))
    mail_server = smtp()
    url = server.url("/status/200")
    write_targets("urls.md", mail_server.port, [{"url": url}])
    host = f"127.0.0.1:{server.port}"
    for run in range(6):
        cert, key, _ = old if run % 2 == 0 else new
        for source, target in ((key, served_key), (cert, served_cert)):
            draft = pathlib.Path(f"{target}.draft")
            draft.write_bytes(pathlib.Path(source).read_bytes())
            os.replace(draft, target)
        result = siteward.once(*FAST, *WARN)
        assert result.returncode == 0, result.stderr
    subjects = [m["mail"]["Subject"] for m in mail_server.messages()]
    assert subjects == [f"Certificate of {host} expires in 3 days",
                        f"Certificate of {host} expires in 10 days"]
    assert entries(".monitor-state.json")[url]["cert_warned"] == warned(new[2], "window")


def test_hours_under_two_days_and_the_memory_kept_by_a_run_without_the_option(
        siteward, smtp, https):
    server, not_after = https(datetime.timedelta(hours=30))
    mail_server = smtp()
    url = server.url("/status/200")
    write_targets("urls.md", mail_server.port, [{"url": url}])
    host = f"127.0.0.1:{server.port}"
    first = siteward.once(*FAST, *WARN)
    assert ("WARN", f"certificate of {host} expires {rfc3339(not_after)} (in 29 hours)") \
        in first.log
    # A hand-run without the option neither warns nor forgets what was warned.
    siteward.once(*FAST, "--dry-run")
    assert entries(".monitor-state.json")[url]["cert_warned"] == warned(not_after, "window")
    siteward.once(*FAST, *WARN)
    assert [m["mail"]["Subject"] for m in mail_server.messages()] == [
        f"Certificate of {host} expires in 29 hours"]


def test_metrics_show_when_the_certificate_expires_without_the_option(
        siteward, smtp, https, scripted_http):
    server, not_after = https(40 * DAY)
    secure, plain = server.url("/status/200"), scripted_http.url("/status/200")
    write_targets("urls.md", smtp().port, [{"url": secure, "name": "Shop"},
                                           {"url": plain, "name": "Plain"}])
    result = siteward.once(*FAST, "--metrics-file", "siteward.prom")
    assert (result.returncode, result.stderr) == (0, "")
    text = (siteward.directory / "siteward.prom").read_text(encoding="utf-8")
    name = "siteward_certificate_expiry_timestamp_seconds"
    assert [line for line in text.splitlines() if line.startswith(name + "{")] == [
        f'{name}{{url="{secure}",name="Shop"}} {int(not_after.timestamp())}']
