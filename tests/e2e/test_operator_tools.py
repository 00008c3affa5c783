"""The operator's tools through the real binary: --check, --status and
--metrics-file, with real servers on 127.0.0.1 and the real parser of the
Prometheus text format."""
import os
import pathlib
import pty
import re
import socket
import subprocess
import termios
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import BINARY, WAIT_SECONDS, read_state, state_text, write_targets

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
FAST = ("--timeout-seconds", "3", "--retries", "0")
ENTRY = "---\n## {name}\n- URL: {url}\n- Subject: down\n- To: {to}\n- Body:\ngone\n"
SETTINGS = "SMTP_SERVER=127.0.0.1\nSMTP_PORT={port}\nSMTP_FROM_ADDRESS=watch@example.com\n"


def run(siteward, *args, env=None):
    """One run of the binary that is not a check cycle: its output is no log."""
    return subprocess.run(siteward.command(args), env=siteward.environment(env),
                          cwd=siteward.directory, capture_output=True, text=True, timeout=60)


def on_terminal(siteward, *args, env=None):
    """A run with standard output on a pseudo-terminal: what an operator sees."""
    controller, terminal = pty.openpty()
    # No line-end translation: the text is compared with a pipe's.
    attributes = termios.tcgetattr(terminal)
    attributes[1] &= ~termios.OPOST
    termios.tcsetattr(terminal, termios.TCSANOW, attributes)
    with subprocess.Popen(siteward.command(args), env=siteward.environment(env),
                          cwd=siteward.directory, stdout=terminal, stderr=subprocess.PIPE,
                          text=True) as process:
        os.close(terminal)
        output = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # EIO: the program has closed the terminal
                break
            if not chunk:
                break
            output += chunk
        os.close(controller)
        stderr = process.stderr.read()
        process.wait(timeout=60)
    return subprocess.CompletedProcess(process.args, process.returncode, output.decode(), stderr)


def snapshot(directory):
    """Every file under `directory` with its content and modification time."""
    found = {}
    for path in sorted(pathlib.Path(directory).rglob("*")):
        stat = path.stat()
        found[str(path)] = (stat.st_mtime_ns, path.read_bytes() if path.is_file() else None)
    return found


class Listener:
    """A socket on 127.0.0.1 that notes whether anyone connected to it."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.socket.settimeout(WAIT_SECONDS)
        self.port = self.socket.getsockname()[1]

    def connected(self):
        """Whether anyone connected before this call. Connections are accepted
        in the order they were made: any earlier one comes before a last one
        of our own, which is waited for."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_SECONDS) as last:
            earlier = 0
            while True:
                connection, address = self.socket.accept()
                connection.close()
                if address == last.getsockname():
                    return earlier > 0
                earlier += 1

    def close(self):
        self.socket.close()


@pytest.fixture
def listeners():
    made = []

    def make():
        made.append(Listener())
        return made[-1]

    yield make
    for listener in made:
        listener.close()


# ---------------------------------------------------------------- --check

def test_check_on_the_example_file(siteward):
    example = ROOT / "examples" / "urls.md"
    before = snapshot(siteward.directory)
    result = run(siteward, "--check", "--config", example)

    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (
        f"Target file: {example}\n"
        "Mail server: localhost, port 587, STARTTLS\n"
        "Sender:      Siteward <siteward@example.com>\n"
        "Login:       none\n"
        "State file:  .monitor-state.json (none yet)\n"
        "\n"
        "Company home page\n"
        "  URL:          https://example.com/\n"
        "  Down alert:   to ops@example.com, oncall@example.com\n"
        "  Online alert: to ops@example.com, oncall@example.com\n"
        "\n"
        "Local dashboard\n"
        "  URL:          http://127.0.0.1:8080/health\n"
        "  Down alert:   to ops@example.com\n"
        "  Online alert: to ops@example.com\n"
        "\n"
        "OK: 2 targets would be watched.\n")
    assert snapshot(siteward.directory) == before


def test_check_touches_no_network_and_writes_nothing(siteward, listeners):
    targets, mail = listeners(), listeners()
    (siteward.directory / "urls.md").write_text(
        SETTINGS.format(port=mail.port) + "SMTP_USERNAME=watch\n" +
        ENTRY.format(name="Shop", url=f"http://127.0.0.1:{targets.port}/", to="ops@example.com") +
        ENTRY.format(name="Docs", url=f"https://localhost:{targets.port}/", to="ops@example.com"))
    (siteward.directory / "state.json").write_text(state_text({}))
    before = snapshot(siteward.directory)

    result = run(siteward, "--check", "--state", "state.json",
                          env={"SMTP_PASSWORD": "s3cret-never-shown"})

    assert (result.returncode, result.stderr) == (0, "")
    assert "Login:       as watch\n" in result.stdout
    assert "State file:  state.json (0 URLs remembered)\n" in result.stdout
    assert "s3cret" not in result.stdout
    assert not targets.connected() and not mail.connected()
    assert snapshot(siteward.directory) == before


VALID = SETTINGS.format(port=25)
BROKEN = {
    "missing file": (None, "failed to read config file urls.md\n\nCaused by:\n"
                           "    No such file or directory\n"),
    "not UTF-8": (VALID + "# caf\xe9\n", "failed to read config file urls.md\n\nCaused by:\n"
                  f"    invalid UTF-8 at byte offset {len(VALID) + 5}\n"),
    "no entries": (VALID + "# nothing here yet\n", "no URL entries found in urls.md\n"),
    "no mail server": ("---\nURL: http://a/\n", "SMTP_SERVER is required\n"),
    "bad port": (VALID + "SMTP_PORT=58 7\n", "SMTP_PORT must be a number\n\nCaused by:\n"
                 "    invalid digit found in string\n"),
    "no sender": ("SMTP_SERVER=127.0.0.1\n", "SMTP_FROM_ADDRESS is required when SMTP_USERNAME "
                  "is empty\n"),
    "missing subject": (VALID + "---\nURL: http://a/\nTo: a@b.c\nBody:\nx\n",
                        "missing Subject field for http://a/ (urls.md line 5)\n"),
    "mistyped subject": (VALID + "---\n## Shop\n- URL: http://a/\n- Subjcet: s\n- To: a@b.c\n"
                         "- Body:\nx\n",
                         "missing Subject field for http://a/ (urls.md line 7: did you mean "
                         "'Subject:' for 'Subjcet:'?)\n"),
    "missing to": (VALID + "---\nURL: http://a/\nSubject: s\nBody:\nx\n",
                   "missing To field for down alert on http://a/ (urls.md line 5)\n"),
    "empty to": (VALID + "---\nURL: http://a/\nSubject: s\nTo: , ,\nBody:\nx\n",
                 "To field must include at least one email address for down alert on http://a/ "
                 "(urls.md line 5)\n"),
    "missing body": (VALID + "---\nURL: http://a/\nSubject: s\nTo: a@b.c\n",
                     "missing Body for http://a/ (urls.md line 5)\n"),
    "bad recipient": (VALID + "---\nURL: http://a/\nSubject: s\nTo: ops; lead@b.c\nBody:\nx\n",
                      "the down alert for http://a/ cannot be sent\n\nCaused by:\n"
                      "    0: invalid recipient email address: ops; lead@b.c\n    1: "),
    "unbracketed IPv6": (VALID + "---\nURL: http://::1:18080/\nSubject: s\nTo: a@b.c\nBody:\nx\n",
                         "http://::1:18080/ cannot be requested: a cycle would find it DOWN "
                         "(builder error)\n\nCaused by:\n    an IPv6 address must be written in "
                         "brackets, the port after them, as in http://[::1]:8080/\n"),
    "bad sender": (VALID.replace("watch@example.com", "Watch <watch@example.com>") +
                   "---\nURL: http://a/\nSubject: s\nTo: a@b.c\nBody:\nx\n",
                   "SMTP_FROM_ADDRESS is not a valid email address\n\nCaused by:\n    "),
}


def test_check_warns_of_a_sender_without_a_dot_in_its_domain(siteward):
    (siteward.directory / "urls.md").write_text(
        VALID.replace("watch@example.com", "siteward@localhost") +
        "---\nURL: http://a/\nSubject: s\nTo: a@b.c\nBody:\nx\n")
    result = run(siteward, "--check")
    assert result.returncode == 0
    assert result.stdout.endswith("\nOK: 1 target would be watched.\n")
    assert result.stderr == ("warning: the sender siteward@localhost has no dot in its domain: "
                             "mail servers that require a fully qualified sender refuse it\n")


def test_error_report_shows_outside_text_printable(siteward):
    (siteward.directory / "urls.md").write_text(
        VALID + "---\nURL: http://a/\x1b[2J\u009b31m\u202egpj.exe\nTo: a@b.c\nBody:\nx\n")
    result = run(siteward, "--check")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("Error: missing Subject field for http://a/?[2J?31m?gpj.exe "
                             "(urls.md line 5)\n")


@pytest.mark.parametrize("text, report", BROKEN.values(), ids=BROKEN.keys())
def test_check_on_a_broken_target_file(siteward, text, report):
    if text is not None:
        (siteward.directory / "urls.md").write_bytes(text.encode("latin-1"))
    before = snapshot(siteward.directory)

    result = run(siteward, "--check")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("Error: " + report), result.stderr
    assert snapshot(siteward.directory) == before


@pytest.mark.parametrize("state, extra_ca, report", [
    ("{}", None, "failed to parse state.json\n\nCaused by:\n"
                 "    missing field `urls` at line 1 column 2\n"),
    (None, "missing.pem", "failed to build HTTP client\n\nCaused by:\n"
                          "    0: failed to read SITEWARD_EXTRA_CA_CERTS file "),
], ids=["broken state file", "missing extra CA file"])
def test_check_fails_where_a_run_would(siteward, state, extra_ca, report):
    (siteward.directory / "urls.md").write_text(
        SETTINGS.format(port=25) + ENTRY.format(name="A", url="http://a/", to="a@b.c"))
    if state is not None:
        (siteward.directory / "state.json").write_text(state)
    env = {"SITEWARD_EXTRA_CA_CERTS": str(siteward.directory / extra_ca) if extra_ca else None}

    result = run(siteward, "--check", "--state", "state.json", env=env)

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("Error: " + report), result.stderr


def read_only_directory(directory):
    if os.geteuid() == 0:
        pytest.skip("permission bits do not stop root")
    (directory / "locked").mkdir(mode=0o555)


# A directory that a run would write into and cannot: the option, how it is
# made, and why --check refuses it (root may write anywhere, so a missing
# parent and a file in place of a directory are tried as well).
UNWRITABLE = {
    "state file without its directory": (
        ["--state", "missing/s.json"], None,
        "the state file missing/s.json cannot be written: no file can be made in missing\n\n"
        "Caused by:\n    No such file or directory\n"),
    "history under a file": (
        ["--history", "urls.md/h.db"], None,
        "the history urls.md/h.db cannot be written: no file can be made in urls.md\n\n"
        "Caused by:\n    Not a directory\n"),
    "metrics file without its directory": (
        ["--metrics-file", "gone/m.prom"], None,
        "the metrics file gone/m.prom cannot be written: no file can be made in gone\n\n"
        "Caused by:\n    No such file or directory\n"),
    "status page in a read-only directory": (
        ["--history", "h.db", "--html", "locked"], read_only_directory,
        "the status page cannot be written: no file can be made in locked\n\n"
        "Caused by:\n    Permission denied\n"),
}


@pytest.mark.parametrize("args, make, report", UNWRITABLE.values(), ids=UNWRITABLE.keys())
def test_check_fails_when_a_run_could_not_save(siteward, args, make, report):
    (siteward.directory / "urls.md").write_text(
        SETTINGS.format(port=25) + ENTRY.format(name="A", url="http://a/", to="a@b.c"))
    if make is not None:
        make(siteward.directory)
    before = snapshot(siteward.directory)

    result = run(siteward, "--check", *args)

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Error: " + report
    assert snapshot(siteward.directory) == before


# ---------------------------------------------------------------- --status

STATUS_LINE = re.compile(r"^(UP|DOWN) +(\S+)( \(not in urls\.md\))? +(-|\S+Z \(.+?\)) +"
                         r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \((\d+ s|\d+ min( \d+ s)?) ago\) +(.*)$")


@pytest.mark.parametrize("state", [None, state_text({}), "", " \n\n"],
                         ids=["no file", "no URL", "empty file", "blank file"])
def test_status_of_an_empty_state(siteward, state):
    if state is not None:
        (siteward.directory / "state.json").write_text(state)
    result = run(siteward, "--status", "--state", "state.json")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "No URL has been checked yet (state.json holds none).\n"


def without_ages(table):
    """The --status table with each time's age (which grows between two runs) and the padding
    that follows from its width blanked."""
    return re.sub(r" {2,}", "  ", re.sub(r"Z \(\d[^()]*\)", "Z (#)", table))


def test_status_of_a_mixed_state(siteward, nginx, smtp):
    server = smtp()
    up, down, gone = (nginx.url(nginx.site()), nginx.url(nginx.site(up=False)),
                      nginx.url(nginx.site(up=False)))
    write_targets("urls.md", server.port, [{"url": url} for url in (up, down, gone)])
    assert siteward.once(*FAST).returncode == 0
    write_targets("urls.md", server.port, [{"url": url} for url in (up, down)])
    # A record from a newer writer that knows since when its URL is down.
    state = siteward.directory / ".monitor-state.json"
    records = read_state(state)
    text = state.read_text().replace(
        '"last_detail": "HEAD returned HTTP 404 Not Found"',
        '"last_detail": "HEAD returned HTTP 404 Not Found", "down_since": "2025-03-01T08:00:00Z"',
        1)
    state.write_text(text)

    plain = run(siteward, "--status")
    piped = run(siteward, "--status", env={"NO_COLOR": None})
    coloured = on_terminal(siteward, "--status", env={"NO_COLOR": None})
    no_color = on_terminal(siteward, "--status")

    assert (plain.returncode, plain.stderr) == (1, "")
    header, *lines = plain.stdout.splitlines()
    assert header.split() == ["STATUS", "URL", "SINCE", "LAST", "CHECKED", "DETAIL"]
    found = [STATUS_LINE.match(line) for line in lines]
    assert all(found), lines
    assert [(m[1], m[2], bool(m[3])) for m in found] == [
        ("DOWN", down, False), ("DOWN", gone, True), ("UP", up, False)]
    first_down = min((down, gone))
    assert [m[4] != "-" for m in found] == [down == first_down, gone == first_down, False]
    assert [m[8] for m in found] == [records[url]["last_detail"] for url in (down, gone, up)]
    # Aligned: every column starts at the same place on every line.
    for column in ("URL", "SINCE", "LAST CHECKED", "DETAIL"):
        start = header.index(column)
        assert all(line[start - 2:start] == "  " and line[start] != " " for line in lines), column
    # Colours only on a terminal, and never with NO_COLOR. The runs are seconds apart on a
    # slow build, so the ages they print may differ.
    assert (piped.returncode, without_ages(piped.stdout)) == (1, without_ages(plain.stdout))
    assert (no_color.returncode, without_ages(no_color.stdout)) == (1, without_ages(plain.stdout))
    assert coloured.returncode == 1
    assert "\x1b[33mDOWN" in coloured.stdout and "\x1b[32mUP" in coloured.stdout
    assert without_ages(re.sub(r"\x1b\[\d+m", "", coloured.stdout)) == without_ages(plain.stdout)


def test_status_all_up_exits_0(siteward, nginx, smtp):
    write_targets("urls.md", smtp().port, [{"url": nginx.url(nginx.site())}])
    assert siteward.once(*FAST).returncode == 0
    result = run(siteward, "--status")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[1].startswith("UP ")


@pytest.mark.parametrize("make, report", [
    (lambda path: path.mkdir(), "failed to read state file state.json\n\nCaused by:\n"
                                "    Is a directory\n"),
    (lambda path: path.write_text('{"urls": {"http://a/": {"online": "yes"}}}'),
     "failed to parse state.json\n\nCaused by:\n    invalid type: string \"yes\", expected "
     "a boolean at line 1 column 39\n"),
    (lambda path: path.write_bytes(b'{"urls": {"\xff": 1}}'),
     "failed to read state file state.json\n\nCaused by:\n"
     "    the content is not valid UTF-8\n"),
], ids=["directory", "wrong type", "not UTF-8"])
def test_status_of_an_unreadable_state(siteward, make, report):
    make(siteward.directory / "state.json")
    result = run(siteward, "--status", "--state", "state.json")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Error: " + report


# ---------------------------------------------------------------- --metrics-file

def metrics(path):
    """{(name, labels as a sorted tuple): value} of every sample, parsed by
    the Prometheus client library's parser, and the type of each family."""
    samples, types = {}, {}
    # newline="": a carriage return inside a label value is no line break.
    with open(path, encoding="utf-8", newline="") as file:
        text = file.read()
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            assert key not in samples, key
            samples[key] = sample.value
    return samples, types


def target_key(metric, url, name):
    return (metric, (("name", name), ("url", url)))


def test_metrics_after_cycles_with_up_and_down_targets(siteward, nginx, smtp):
    server = smtp()
    shop, docs = nginx.site(), nginx.site()
    # Quotes, backslashes and a lone carriage return: all the target file lets
    # through in a URL or a name (a line break ends its line).
    shop_url = nginx.url(shop) + '?q="x"&p=\\d\\'
    shop_name = 'Shop "main" \\ C:\\\\ \rend'
    docs_url = nginx.url(docs)
    write_targets("urls.md", server.port, [{"url": shop_url, "name": shop_name},
                                           {"url": docs_url, "name": "Docs"}])
    started = time.time()
    assert siteward.once(*FAST, "--metrics-file", "siteward.prom").returncode == 0
    first, types = metrics(siteward.directory / "siteward.prom")
    nginx.set(shop, up=False)
    process = siteward.start(*FAST, "-i", "1", "--metrics-file", "siteward.prom")
    process.wait_for(f"sent down alert for {shop_url}")
    process.wait_for("sleeping for 1 seconds", count=2)
    result = process.stop_in_pause()
    assert result.returncode == 0
    ended = time.time()
    second, _ = metrics(siteward.directory / "siteward.prom")

    assert types == {"siteward_up": "gauge", "siteward_probe_duration_seconds": "gauge",
                     "siteward_last_change_timestamp_seconds": "gauge",
                     "siteward_certificate_expiry_timestamp_seconds": "gauge",
                     "siteward_cycle_duration_seconds": "gauge",
                     "siteward_last_cycle_timestamp_seconds": "gauge",
                     "siteward_targets": "gauge", "siteward_mails_sent": "counter",
                     "siteward_mails_failed": "counter",
                     "siteward_last_cycle_failed": "gauge", "siteward_cycles_failed": "counter",
                     "siteward_alerts_sent": "counter", "siteward_alerts_failed": "counter"}
    for values, shop_up, sent in ((first, 1, 0), (second, 0, 1)):
        assert values[target_key("siteward_up", shop_url, shop_name)] == shop_up
        assert values[target_key("siteward_up", docs_url, "Docs")] == 1
        assert values[("siteward_targets", ())] == 2
        assert values[("siteward_mails_sent_total", ())] == sent
        assert values[("siteward_mails_failed_total", ())] == 0
        assert values[("siteward_alerts_sent_total", (("channel", "mail"),))] == sent
        assert values[("siteward_alerts_failed_total", (("channel", "mail"),))] == 0
        cycle = values[("siteward_cycle_duration_seconds", ())]
        probes = [values[target_key("siteward_probe_duration_seconds", url, name)]
                  for url, name in ((shop_url, shop_name), (docs_url, "Docs"))]
        assert all(0 < probe < 3 for probe in probes), probes
        assert sum(probes) <= cycle < 10
        assert started <= values[("siteward_last_cycle_timestamp_seconds", ())] <= ended
    # Only the change the running program saw has a time: the shop going down.
    changes = {key: value for key, value in second.items()
               if key[0] == "siteward_last_change_timestamp_seconds"}
    assert list(changes) == [target_key("siteward_last_change_timestamp_seconds", shop_url,
                                        shop_name)]
    went_down = read_state(siteward.directory / ".monitor-state.json")[shop_url]["last_checked"]
    assert list(changes.values())[0] <= parse_time(went_down) + 1e-6
    assert not any(key[0] == "siteward_last_change_timestamp_seconds" for key in first)
    assert len(server.messages()) == 1
    assert [n for n in os.listdir(siteward.directory) if n.startswith(".siteward.prom")] == []


def parse_time(text):
    from datetime import datetime
    whole, _, fraction = text.rstrip("Z").partition(".")
    seconds = datetime.fromisoformat(whole + "+00:00").timestamp()
    return seconds + (int(fraction) / 10 ** len(fraction) if fraction else 0)


def test_metrics_count_failed_mails_and_show_failed_cycles(siteward, nginx, smtp):
    server = smtp(refuse=["blocked@example.com"])
    url = nginx.url(nginx.site(up=False))
    write_targets("urls.md", server.port, [{"url": url, "to": "blocked@example.com"}])
    process = siteward.start(*FAST, "-i", "1", "--metrics-file", "siteward.prom")
    process.wait_for("sleeping for 1 seconds", count=2)
    # Two failed cycles, each written with its failure while mail is broken;
    # no cycle reached its end, so none has a time.
    values, _ = metrics(siteward.directory / "siteward.prom")
    assert values[("siteward_last_cycle_failed", ())] == 1
    assert values[("siteward_cycles_failed_total", ())] >= 2
    assert values[("siteward_mails_failed_total", ())] >= 2
    assert ("siteward_last_cycle_timestamp_seconds", ()) not in values
    write_targets("urls.md", server.port, [{"url": url, "to": "ops@example.com"}])
    log = process.wait_for(f"sent down alert for {url}")
    failed = sum(1 for level, _ in log if level == "ERROR")
    pauses = log.count(("INFO", "sleeping for 1 seconds"))
    process.wait_for("sleeping for 1 seconds", count=pauses + 1)
    process.stop_in_pause()

    values, _ = metrics(siteward.directory / "siteward.prom")
    assert failed >= 2
    assert values[("siteward_mails_failed_total", ())] == failed
    assert values[("siteward_cycles_failed_total", ())] == failed
    assert values[("siteward_last_cycle_failed", ())] == 0
    assert values[("siteward_mails_sent_total", ())] == 1
    assert values[target_key("siteward_up", url, url)] == 0


def test_metrics_that_cannot_be_written_do_not_fail_the_cycle(siteward, nginx, smtp):
    url = nginx.url(nginx.site())
    write_targets("urls.md", smtp().port, [{"url": url}])
    result = siteward.once(*FAST, "--metrics-file", "missing/siteward.prom")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [
        ("INFO", f"UP   {url} (HEAD returned HTTP 200 OK)"),
        ("ERROR", "failed to write missing/siteward.prom: No such file or directory")]
    assert list(read_state(siteward.directory / ".monitor-state.json")) == [url]


def test_metrics_file_is_readable_by_others_whatever_the_umask(siteward, nginx, smtp):
    write_targets("urls.md", smtp().port, [{"url": nginx.url(nginx.site())}])
    old = os.umask(0o077)
    try:
        result = siteward.once(*FAST, "--metrics-file", "siteward.prom")
    finally:
        os.umask(old)
    assert (result.returncode, result.stderr) == (0, "")
    assert (siteward.directory / "siteward.prom").stat().st_mode & 0o777 == 0o644
    assert (siteward.directory / ".monitor-state.json").stat().st_mode & 0o777 == 0o600


def entries(directory):
    """What each file but the state file is: its type and mode, a link's target."""
    return {path.name: (os.lstat(path).st_mode, os.readlink(path) if path.is_symlink() else None)
            for path in directory.iterdir() if path.name != ".monitor-state.json"}


def make_link(directory):
    (directory / "other.txt").write_text("precious\n")
    (directory / "siteward.prom").symlink_to("other.txt")


@pytest.mark.parametrize("make, option, reason", [
    (make_link, "siteward.prom", "not a regular file"),
    (lambda d: os.mkfifo(d / "siteward.prom"), "siteward.prom", "not a regular file"),
    (lambda d: None, "/dev/stdout", "not a regular file"),
    (lambda d: None, "urls.md", "it is the target file"),
    (lambda d: None, "./.monitor-state.json", "it is the state file"),
], ids=["symlink", "FIFO", "/dev/stdout", "target file", "state file"])
def test_metrics_file_replaces_only_a_regular_file(siteward, nginx, smtp, make, option, reason):
    url = nginx.url(nginx.site())
    write_targets("urls.md", smtp().port, [{"url": url}])
    make(siteward.directory)
    before = entries(siteward.directory)
    targets = (siteward.directory / "urls.md").read_text()
    result = siteward.once(*FAST, "--metrics-file", option)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [
        ("INFO", f"UP   {url} (HEAD returned HTTP 200 OK)"),
        ("ERROR", f"failed to write {option}: {reason}")]
    assert entries(siteward.directory) == before
    assert (siteward.directory / "urls.md").read_text() == targets
    assert list(read_state(siteward.directory / ".monitor-state.json")) == [url]
    if (siteward.directory / "other.txt").exists():
        assert (siteward.directory / "other.txt").read_text() == "precious\n"


def test_metrics_without_the_option_nothing_changes(siteward, nginx):
    url = nginx.url(nginx.site())
    write_targets("urls.md", 1, [{"url": url}])
    result = siteward.once(*FAST)
    assert result.log == [("INFO", f"UP   {url} (HEAD returned HTTP 200 OK)")]
    assert sorted(os.listdir(siteward.directory)) == [".monitor-state.json", "urls.md"]


def test_metrics_labels_are_on_every_series(siteward, nginx, smtp):
    up, down = nginx.url(nginx.site()), nginx.url(nginx.site(up=False))
    write_targets("urls.md", smtp().port,
                  [{"url": up, "name": "Up"}, {"url": down, "name": "Down"}])
    team = 'ops "blue" \\ eu'
    result = siteward.once(*FAST, "--dry-run", "--metrics-file", "siteward.prom",
                           "--metrics-label", "location=fra", f"--metrics-label=team={team}")
    assert (result.returncode, result.stderr) == (0, "")
    values, _ = metrics(siteward.directory / "siteward.prom")
    constant = {"location": "fra", "team": team}
    assert all(dict(labels).items() >= constant.items() for _, labels in values), values

    def key(metric, **labels):
        return (metric, tuple(sorted({**constant, **labels}.items())))

    assert values[key("siteward_up", url=up, name="Up")] == 1
    assert values[key("siteward_up", url=down, name="Down")] == 0
    assert values[key("siteward_targets")] == 2


def test_a_bad_metrics_label_is_a_usage_error(siteward):
    result = run(siteward, "--metrics-file", "siteward.prom", "--metrics-label", "__name__=x")
    assert result.returncode == 2
    assert result.stderr.startswith("error: --metrics-label: '__name__' is not a label name: "
                                    "names beginning with __ are reserved\n")


# ---------------------------------------------------------------- manual page

def test_man_page_describes_exactly_the_options_of_help(workdir):
    help_text = subprocess.run([str(BINARY), "--help"], capture_output=True, text=True,
                               check=True).stdout
    in_help = set(re.findall(r"^\s+(?:(-\w), )?(--[\w-]+)", help_text, re.M))
    source = (ROOT / "doc" / "siteward.1").read_text()
    options = source[source.index(".SH OPTIONS"):source.index(".SH THE TARGET FILE")]
    items = re.findall(r"^\.TP\n(.*)$", options, re.M)
    in_page = set()
    for item in items:
        names = re.findall(r"(?<![\w-])(-\w|--[\w-]+)", item.replace("\\-", "-"))
        short = [n for n in names if not n.startswith("--")]
        in_page.add((short[0] if short else "", [n for n in names if n.startswith("--")][0]))
    assert in_page == {(short or "", long) for short, long in in_help}
    rendered = subprocess.run(["groff", "-ww", "-man", "-Tutf8", str(ROOT / "doc" / "siteward.1")],
                              capture_output=True, text=True, check=True)
    assert rendered.stderr == ""
    # Overstriking (bold, underline) and justification aside.
    words = " ".join(re.sub(".\x08", "", rendered.stdout).split())
    assert "NAME siteward - watch web addresses and mail people" in words
