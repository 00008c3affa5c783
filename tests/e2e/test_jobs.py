"""Many targets at once (--jobs) through the real binary: a delay server on
several loopback addresses records when each request arrived and ended, which
shows how many ran at once, per host and in all."""
import json
import re
import subprocess
import urllib.request

import pytest

from conftest import (PYTHON, SUPPORT, WAIT_SECONDS, free_port, read_state, state_text, unique,
                      write_targets)

LOG_TIME = re.compile(r"^\S+ ")


class DelayServer:
    """tests/support/delay_http_server.py on the given loopback addresses."""

    def __init__(self, addresses, cert=None, key=None):
        command = [PYTHON, str(SUPPORT / "delay_http_server.py")]
        for address in addresses:
            command += ["--address", address]
        if cert:
            command += ["--cert", str(cert), "--key", str(key)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        words = self.process.stdout.readline().split()
        assert words and words[0] == "PORTS", words
        self.hosts = dict(word.rsplit(":", 1) for word in words[1:])

    def url(self, address, path, scheme="http"):
        return f"{scheme}://{address}:{self.hosts[address]}{path}"

    def record(self):
        address = next(iter(self.hosts))
        with urllib.request.urlopen(f"http://{address}:{self.hosts[address]}/__record",
                                    timeout=WAIT_SECONDS) as answer:
            return json.loads(answer.read())

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=WAIT_SECONDS)
        self.process.stdout.close()


@pytest.fixture
def delay_server():
    started = []

    def start(addresses=("127.0.0.1",), cert=None, key=None):
        server = DelayServer(addresses, cert, key)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def most_at_once(requests):
    """The most requests that were in the server at one time."""
    events = []
    for r in requests:
        end = r["answered"] if r["answered"] is not None else r["closed"]
        events += [(r["arrived"], 1), (end, -1)]
    most = now = 0
    for _, step in sorted(events, key=lambda e: (e[0], e[1])):
        now += step
        most = max(most, now)
    return most


# libcurl's causes say how long a failed request took ("after 0 ms").
ELAPSED = re.compile(r"after \d+ ms")


def without_times(stdout):
    return [ELAPSED.sub("after N ms", LOG_TIME.sub("", line)) for line in stdout.splitlines()]


def mails(server):
    return [(m["rcpt_tos"], m["mail"]["Subject"]) for m in server.messages()]


def test_probes_run_at_once_up_to_four_per_host_and_log_in_file_order(siteward, smtp,
                                                                       delay_server):
    hosts = ("127.0.0.1", "127.0.0.2", "127.0.0.3")
    server = delay_server(hosts)
    tag = unique("at-once")
    # Six targets on the first host, three on each other; later ones answer
    # sooner, and the first answer comes when all could have started.
    placed = [hosts[0]] * 6 + [hosts[1]] * 3 + [hosts[2]] * 3
    urls = [server.url(host, f"/delay/{3000 - 100 * i}/{tag}-{i}") for i, host in
            enumerate(placed)]
    write_targets("urls.md", smtp().port, [{"url": url} for url in urls])

    result = siteward.once("--jobs", "12", "--retries", "0", "--dry-run")

    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [("INFO", f"UP   {url} (HEAD returned HTTP 200 OK)") for url in urls]
    requests = [r for r in server.record() if tag in r["path"]]
    assert len(requests) == len(urls)
    per_host = {host: most_at_once([r for r in requests if r["address"] == host])
                for host in hosts}
    assert per_host == {hosts[0]: 4, hosts[1]: 3, hosts[2]: 3}
    assert most_at_once(requests) == 10


def test_waiting_for_a_connection_slot_does_not_count_against_the_time_limit(siteward, smtp,
                                                                             delay_server):
    server = delay_server()
    tag = unique("slot-wait")
    # Eight 1.2 s answers from one host, four at a time: the second four are
    # sent 1.2 s after they were due, which a 2 s limit would not survive
    # were the wait counted.
    urls = [server.url("127.0.0.1", f"/delay/1200/{tag}-{i}") for i in range(8)]
    write_targets("urls.md", smtp().port, [{"url": url} for url in urls])

    result = siteward.once("--jobs", "8", "--retries", "0", "--timeout-seconds", "2",
                           "--dry-run")

    assert result.log == [("INFO", f"UP   {url} (HEAD returned HTTP 200 OK)") for url in urls]
    requests = [r for r in server.record() if tag in r["path"]]
    assert [r["method"] for r in requests] == ["HEAD"] * 8
    assert most_at_once(requests) == 4


def test_log_state_and_mails_equal_those_of_one_job(siteward, smtp, nginx, scripted_http,
                                                    delay_server):
    server = delay_server(("127.0.0.1", "127.0.0.2"))
    tag = unique("same")
    up, gone = nginx.site(), nginx.site(up=False)
    back = nginx.site()
    entries = [
        {"url": server.url("127.0.0.1", f"/delay/400/{tag}-slow"), "name": "Slow"},
        {"url": nginx.url(gone), "name": "Gone", "subject": "Gone is down"},
        {"url": scripted_http.url(f"/split/405/200?{tag}"), "name": "No HEAD"},
        {"url": f"http://127.0.0.1:{free_port()}/nobody", "name": "Nobody",
         "subject": "Nobody is down"},
        {"url": nginx.url(back), "name": "Back", "online_subject": "Back is up"},
        {"url": server.url("127.0.0.2", f"/down/300/{tag}-sick"), "name": "Sick",
         "subject": "Sick is down"},
        {"url": nginx.url(up), "name": "Up"},
        {"url": nginx.url(gone), "name": "Gone again", "subject": "Not mailed"},
        {"url": "not a url", "name": "Broken", "subject": "Broken is down"},
    ]
    stored = state_text({nginx.url(back): {"online": False, "last_checked": "2024-03-05T07:08:09Z",
                                           "last_detail": "HEAD returned HTTP 404 Not Found"}})
    runs = {}
    for jobs in ("1", "9"):
        mail_server = smtp()
        folder = siteward.directory / f"jobs-{jobs}"
        folder.mkdir()
        write_targets(folder / "urls.md", mail_server.port, entries)
        (folder / "state.json").write_text(stored)
        result = siteward.once("--jobs", jobs, "--retries", "0", "--timeout-seconds", "5",
                               "-c", folder / "urls.md", "--state", folder / "state.json")
        assert (result.returncode, result.stderr) == (0, "")
        state = read_state(folder / "state.json")
        for entry in state.values():
            del entry["last_checked"]
        runs[jobs] = (without_times(result.stdout), state, mails(mail_server))

    assert runs["9"] == runs["1"]
    log, _, sent = runs["1"]
    # One line per target, four down alerts and one online alert, and the
    # cause line under each DOWN line whose requests failed.
    results = [line for line in log if not line.startswith(" WARN siteward:   ")]
    assert len(results) == len(entries) + 5
    assert [subject for _, subject in sent] == [
        "Gone is down", "Nobody is down", "Back is up", "Sick is down", "Broken is down"]


def test_mail_failure_cancels_running_probes_and_saves_nothing(siteward, smtp, delay_server):
    server = delay_server()
    tag = unique("cancel")
    mail_server = smtp(refuse=["refused@example.com"])
    failing = server.url("127.0.0.1", f"/down/1000/{tag}-failing")
    hanging = server.url("127.0.0.1", f"/hang/{tag}-hanging")
    later = server.url("127.0.0.1", f"/delay/0/{tag}-later")
    write_targets("urls.md", mail_server.port, [
        {"url": failing, "to": "refused@example.com"}, {"url": hanging}, {"url": later}])

    # The hanging probe would hold the run for two minutes were it not cancelled.
    result = siteward.once("--jobs", "2", "--retries", "0", "--timeout-seconds", "120",
                           "--state", "state.json", timeout=WAIT_SECONDS)

    assert (result.returncode, result.stderr) == (0, "")
    assert [level for level, _ in result.log] == ["WARN", "ERROR"]
    assert result.log[0] == ("WARN", f"DOWN {failing} (HEAD returned HTTP 503 Service Unavailable)")
    assert result.log[1][1].startswith(f"failed to send down alert for {failing}: "
                                       "failed to send alert email")
    assert not (siteward.directory / "state.json").exists()
    requests = {r["path"].rsplit("-", 1)[1]: r for r in server.record() if tag in r["path"]}
    assert set(requests) == {"failing", "hanging"}, "the third target is never probed"
    assert requests["hanging"]["answered"] is None
    assert requests["hanging"]["closed"] is not None, "the connection was closed"


def test_certificates_are_checked_as_strictly_with_many_handshakes_at_once(siteward, smtp, nginx,
                                                                           certs, delay_server):
    # The trusted certificate names 127.0.0.1 and localhost, not 127.0.0.2.
    server = delay_server(("127.0.0.1", "127.0.0.2"), certs.trusted_cert, certs.trusted_key)
    good = [server.url("127.0.0.1", f"/delay/200/{i}", "https") for i in range(3)]
    wrong_host = server.url("127.0.0.2", "/delay/0/x", "https")
    untrusted = f"https://127.0.0.1:{nginx.untrusted_port}/"
    urls = good + [wrong_host, untrusted]
    write_targets("urls.md", smtp().port, [{"url": url} for url in urls])

    result = siteward.once("--jobs", "5", "--retries", "0", "--dry-run")

    ups = [(level, text) for level, text in result.log if text.startswith("UP")]
    downs = [text for level, text in result.log if text.startswith("DOWN")]
    assert ups == [("INFO", f"UP   {url} (HEAD returned HTTP 200 OK)") for url in good]
    assert [d.split(" ")[1] for d in downs] == [wrong_host, untrusted]
    for down in downs:
        assert "error sending request" in down


@pytest.mark.parametrize("value", ["0", "1025", "-1", "two", "0x10", ""])
def test_jobs_outside_1_to_1024_is_a_usage_error(siteward, value):
    result = siteward.once(f"--jobs={value}")
    assert result.returncode == 2
    assert result.stdout == ""
    assert "--jobs" in result.stderr
    assert list(siteward.directory.iterdir()) == []
