"""Shared fixtures for the end-to-end tests: the binary, a clean work folder,
test certificates made at test time, SMTP and HTTP servers on 127.0.0.1, and
helpers that run siteward and read back its log, its state file and the mails
it sent."""
import base64
import email
import http.client
import itertools
import json
import os
import pathlib
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
from email import policy

import pytest

BINARY = pathlib.Path(os.environ.get("SITEWARD_BINARY", "build/siteward")).resolve()
SUPPORT = pathlib.Path(__file__).resolve().parent.parent / "support"
PYTHON = "/usr/bin/python3"

# "<timestamp> <LEVEL right-aligned in 5> <target>: <message>", colours off.
LOG_LINE = re.compile(
    r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (ERROR| WARN| INFO|DEBUG|TRACE) ([^:]+): (.*)$")
STATE_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$")
PROXY_VARIABLES = {"all_proxy", "http_proxy", "https_proxy", "no_proxy"}
WAIT_SECONDS = 60  # how long a helper waits for something that must happen


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty working directory, with no SMTP_* or siteward variables inherited."""
    for name in list(os.environ):
        if name.startswith("SMTP_") or name.startswith("SITEWARD_LOG") or name == "NO_COLOR":
            monkeypatch.delenv(name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def free_port():
    """A port on 127.0.0.1 that nothing listens on (right now)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process=None):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"server exited with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


# ---------------------------------------------------------------- certificates

class Certificates:
    """Two test CAs, each with a server certificate for 127.0.0.1 and localhost.
    The trusted CA is given to siteward through SITEWARD_EXTRA_CA_CERTS; the
    untrusted one is known to nobody."""

    def __init__(self, directory):
        self.directory = directory
        self.trusted_ca, self.trusted_cert, self.trusted_key = self.make("trusted")
        self.untrusted_ca, self.untrusted_cert, self.untrusted_key = self.make("untrusted")

    def make(self, name):
        base = self.directory / name
        ca, ca_key = f"{base}-ca.pem", f"{base}-ca.key"
        cert, key, request, ext = f"{base}.pem", f"{base}.key", f"{base}.csr", f"{base}.ext"
        pathlib.Path(ext).write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl = ["openssl", "req", *curve]
        run_quietly([*openssl, "-x509", "-days", "2", "-subj", f"/CN=siteward e2e CA {name}",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                     "-keyout", ca_key, "-out", ca])
        run_quietly([*openssl, "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", request])
        run_quietly(["openssl", "x509", "-req", "-days", "2", "-in", request, "-CA", ca,
                     "-CAkey", ca_key, "-set_serial", "2", "-extfile", ext, "-out", cert])
        return pathlib.Path(ca), pathlib.Path(cert), pathlib.Path(key)


def run_quietly(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return Certificates(tmp_path_factory.mktemp("certs"))


# ---------------------------------------------------------------- SMTP

class SmtpServer:
    """tests/support/smtp_server.py in a child process; every connection,
    command and accepted message is recorded in a file that the test reads."""

    _numbers = itertools.count()

    def __init__(self, directory, options):
        self.record = directory / f"smtp-{next(self._numbers)}.jsonl"
        self.record.touch()
        self.process = subprocess.Popen(
            [PYTHON, str(SUPPORT / "smtp_server.py"), "--record", str(self.record), *options],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the SMTP server did not start: {options}")
        self.port = int(line)

    def events(self, kind=None):
        lines = self.record.read_text().splitlines()
        found = [json.loads(line) for line in lines if line]
        return [e for e in found if kind is None or e["event"] == kind]

    def messages(self):
        """The accepted messages, each with its envelope and the parsed mail."""
        found = []
        for event in self.events("message"):
            raw = base64.b64decode(event["data"])
            event["raw"] = raw
            event["mail"] = email.message_from_bytes(raw, policy=policy.default)
            found.append(event)
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=WAIT_SECONDS)
        self.process.stdout.close()


@pytest.fixture
def smtp(tmp_path, certs):
    """Starts SMTP servers: smtp(tls="trusted"|"untrusted"|None, refuse=[...],
    user="name:password", close_mid_data=True, exclude_auth=[...],
    silent_at="greeting"|"mail"|"quit", ...)."""
    started = []
    directory = tmp_path / "smtp"
    directory.mkdir()

    def start(tls="trusted", refuse=(), user=None, close_mid_data=False,
              close_after_message=False, hide_auth=False, exclude_auth=(), silent_at=None):
        options = []
        if tls is not None:
            cert, key = ((certs.trusted_cert, certs.trusted_key) if tls == "trusted"
                         else (certs.untrusted_cert, certs.untrusted_key))
            options += ["--cert", str(cert), "--key", str(key)]
        for address in refuse:
            options += ["--refuse", address]
        if user is not None:
            options += ["--user", user]
        for mechanism in exclude_auth:
            options += ["--exclude-auth", mechanism]
        options += ["--close-mid-data"] if close_mid_data else []
        options += ["--close-after-message"] if close_after_message else []
        options += ["--hide-auth"] if hide_auth else []
        options += ["--silent-at", silent_at] if silent_at else []
        server = SmtpServer(directory, options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def body_text(mail):
    """The text of the alert mail's one text/plain part, line ends as LF."""
    parts = list(mail.iter_parts())
    assert len(parts) == 1, parts
    return parts[0].get_content().replace("\r\n", "\n")


# ---------------------------------------------------------------- HTTP

class Nginx:
    """nginx from Debian with everything in one temporary folder: a plain
    listener and two TLS listeners (trusted and untrusted certificate). Files
    under www/ answer 200, missing ones 404, so a test makes a target go down
    and come back by deleting and creating its file. Text and HTML go out
    gzip-compressed to a client that accepts it; gzip.log has a line
    "<method> <uri> <status> <compression ratio, or ->" per request."""

    def __init__(self, directory, certs):
        self.directory = directory
        self.www = directory / "www"
        self.www.mkdir()
        self.port, self.trusted_port, self.untrusted_port = free_port(), free_port(), free_port()
        d = str(directory)
        tls = "ssl_certificate {}; ssl_certificate_key {};"
        config = f"""daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {d}/access.log;
  log_format gzipped '$request_method $uri $status $gzip_ratio';
  access_log {d}/gzip.log gzipped;
  gzip on;
  gzip_min_length 1;
  gzip_types text/plain;
  root {d}/www;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    location = /loop {{ return 302 /loop; }}
  }}
  server {{ listen 127.0.0.1:{self.trusted_port} ssl;
    {tls.format(certs.trusted_cert, certs.trusted_key)} }}
  server {{ listen 127.0.0.1:{self.untrusted_port} ssl;
    {tls.format(certs.untrusted_cert, certs.untrusted_key)} }}
}}
"""
        (directory / "nginx.conf").write_text(config)
        self.process = subprocess.Popen(
            ["/usr/sbin/nginx", "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in (self.port, self.trusted_port, self.untrusted_port):
            wait_for_port(port, self.process)
        self._names = itertools.count()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def site(self, up=True):
        """A fresh path of its own, up (file present) or down (404)."""
        name = f"/site-{next(self._names)}"
        self.set(name, up)
        return name

    def set(self, path, up):
        file = self.www / path.lstrip("/")
        if up:
            file.write_text("hello\n")
        else:
            file.unlink(missing_ok=True)

    def gzip_log(self, uri):
        """(method, status, ratio) of each request for `uri` so far."""
        lines = (self.directory / "gzip.log").read_text().splitlines()
        return [(m, s, r) for m, u, s, r in (line.split(" ") for line in lines) if u == uri]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=WAIT_SECONDS)


@pytest.fixture(scope="session")
def nginx(tmp_path_factory, certs):
    server = Nginx(tmp_path_factory.mktemp("nginx"), certs)
    yield server
    server.stop()


class ScriptedHttp:
    """tests/support/scripted_http_server.py: an HTTP server that misbehaves on
    demand; over HTTPS with `cert` and `key` (read again for every connection
    with `reload_cert`)."""

    def __init__(self, cert=None, key=None, reload_cert=False):
        tls = ["--cert", str(cert), "--key", str(key)] if cert else []
        tls += ["--reload-cert"] if reload_cert else []
        self.scheme = "https" if cert else "http"
        self.process = subprocess.Popen(
            [PYTHON, str(SUPPORT / "scripted_http_server.py"), *tls],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def _connection(self):
        """A connection for asking the server what it saw, in its own scheme."""
        if self.scheme == "https":
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=WAIT_SECONDS,
                                               context=ssl._create_unverified_context())
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_SECONDS)

    def hits(self, path):
        """(HEAD, GET) requests seen so far for `path`."""
        connection = self._connection()
        try:
            connection.request("GET", "/__hits" + path)
            words = connection.getresponse().read().decode().split()
        finally:
            connection.close()
        return int(words[1]), int(words[3])

    def accept_encoding(self, path):
        """The Accept-Encoding header of the last request for `path`, or "none"."""
        connection = self._connection()
        try:
            connection.request("GET", "/__accept-encoding" + path)
            return connection.getresponse().read().decode()
        finally:
            connection.close()

    def posts(self, path):
        """The POSTs seen so far for `path`: [{"headers": {...}, "body": text, "query": text}]."""
        connection = self._connection()
        try:
            connection.request("GET", "/__posts" + path)
            return json.loads(connection.getresponse().read().decode())
        finally:
            connection.close()

    def times(self, path):
        """When each request for `path` arrived, in seconds on the server's monotonic clock."""
        connection = self._connection()
        try:
            connection.request("GET", "/__times" + path)
            return [float(line) for line in connection.getresponse().read().decode().split()]
        finally:
            connection.close()

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=WAIT_SECONDS)
        self.process.stdout.close()


@pytest.fixture(scope="session")
def scripted_http():
    server = ScriptedHttp()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def scripted_https(certs):
    """The scripted server over HTTPS, with a certificate of the trusted test CA."""
    server = ScriptedHttp(certs.trusted_cert, certs.trusted_key)
    yield server
    server.stop()


class ConnectProxy:
    """tests/support/connect_proxy.py: a proxy that serves only CONNECT, as
    HTTPS goes through a proxy, and records each tunnel it opens."""

    def __init__(self, directory):
        self.record = directory / "proxy-tunnels.log"
        self.record.touch()
        self.process = subprocess.Popen(
            [PYTHON, str(SUPPORT / "connect_proxy.py"), "--record", str(self.record)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def tunnels(self):
        return self.record.read_text().splitlines()

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=WAIT_SECONDS)
        self.process.stdout.close()


@pytest.fixture
def connect_proxy(tmp_path):
    proxy = ConnectProxy(tmp_path)
    yield proxy
    proxy.stop()


_unique = itertools.count()


def unique(prefix):
    """A name no other test of this session uses (the HTTP servers are shared)."""
    return f"{prefix}-{os.getpid()}-{next(_unique)}"


# ---------------------------------------------------------------- target file

def write_targets(path, smtp_port, entries, server="127.0.0.1",
                  from_address="siteward@example.com", settings=()):
    """A target file with settings lines for the SMTP server and one entry per
    dict in `entries` (keys: url, and optionally name, subject, to, body,
    online_subject, online_to, online_body, and fields: more field lines,
    written after the body)."""
    lines = ["# Watched sites", "", f"SMTP_SERVER={server}", f"SMTP_PORT={smtp_port}"]
    if from_address is not None:
        lines.append(f"SMTP_FROM_ADDRESS={from_address}")
    lines += list(settings)
    for entry in entries:
        lines += ["", "---"]
        if "name" in entry:
            lines.append(f"## {entry['name']}")
        lines.append(f"- URL: {entry['url']}")
        lines.append(f"- Subject: {entry.get('subject', 'Site is down')}")
        lines.append(f"- To: {entry.get('to', 'ops@example.com')}")
        lines.append("- Body:")
        lines.append(entry.get("body", "The site did not answer."))
        lines += list(entry.get("fields", ()))
        if "online_subject" in entry:
            lines.append(f"- Online Subject: {entry['online_subject']}")
            if "online_to" in entry:
                lines.append(f"- Online To: {entry['online_to']}")
            if "online_body" in entry:
                lines.append("- Online Body:")
                lines.append(entry["online_body"])
    # Replaced whole, so that a running siteward never reads half a file.
    path = pathlib.Path(path)
    draft = path.with_name(path.name + ".draft")
    draft.write_text("\n".join(lines) + "\n", encoding="utf-8")
    os.replace(draft, path)


# ---------------------------------------------------------------- state file

def state_text(urls, cycles=None):
    """The state file's exact text for a dict of URL -> entry dict, as the
    program writes it: two-blank indents, keys in byte order, non-ASCII raw;
    the cycles' trail after them, where there is one."""
    ordered = {key: urls[key] for key in sorted(urls, key=lambda k: k.encode("utf-8"))}
    document = {"urls": ordered}
    if cycles is not None:
        document["cycles"] = cycles
    return json.dumps(document, indent=2, ensure_ascii=False)


def state_layout(text):
    """The URL records of a state file's text, after checking its layout byte for byte."""
    document = json.loads(text)
    assert text == state_text(document["urls"], document.get("cycles")), \
        "the state file is not in the writer's layout"
    return document["urls"]


def read_state(path):
    """The state file's URL entries, after checking its layout byte for byte."""
    text = pathlib.Path(path).read_text(encoding="utf-8")
    urls = state_layout(text)
    for url, entry in urls.items():
        assert list(entry) == ["online", "last_checked", "last_detail"], url
        assert STATE_TIME.match(entry["last_checked"]), entry["last_checked"]
    return urls


# ---------------------------------------------------------------- siteward

def default_signals():
    """Runs in the child before exec: SIGINT and SIGTERM at their default
    action, whatever the test runner inherited (a shell's `&` ignores SIGINT)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def parse_log(stdout):
    """[(level, message)] of the program's own lines; every line must be in the log format."""
    found = []
    # Split at line feeds only: a carriage return or U+2028 inside a line is
    # part of that line, not a line of its own.
    lines = stdout.split("\n")
    if lines[-1] == "":
        lines.pop()
    for line in lines:
        match = LOG_LINE.match(line)
        assert match, f"not a log line: {line!r}"
        if match.group(3) == "siteward":
            found.append((match.group(2).strip(), match.group(4)))
    return found


def log_times(stdout, message):
    """The timestamps (seconds) of the program's lines whose message starts with `message`."""
    from datetime import datetime
    times = []
    for line in stdout.splitlines():
        match = LOG_LINE.match(line)
        if match and match.group(3) == "siteward" and match.group(4).startswith(message):
            stamp = datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S.%fZ")
            times.append(stamp.timestamp())
    return times


class Finished:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.log = parse_log(stdout)


class Looping:
    """A siteward process running on its own, its log read line by line."""

    def __init__(self, command, env, cwd):
        self.process = subprocess.Popen(
            command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, restore_signals=True, preexec_fn=default_signals)
        self.pid = self.process.pid
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def messages(self):
        with self.changed:
            return parse_log("\n".join(self.lines))

    def wait_for(self, message, count=1):
        """Waits until `count` log lines carry `message`; returns the whole log so far."""
        deadline = time.monotonic() + WAIT_SECONDS
        with self.changed:
            while True:
                log = parse_log("\n".join(self.lines))
                if sum(1 for _, text in log if text == message) >= count:
                    return log
                if not self.reader.is_alive():
                    raise AssertionError(f"siteward ended before {count} x {message!r}: {log}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {count} x {message!r} in time: {log}")
                self.changed.wait(left)

    def catches(self, signum):
        """Whether the process has a handler for `signum` right now."""
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
        return False

    def wait_until_catching(self, signum):
        deadline = time.monotonic() + WAIT_SECONDS
        while not self.catches(signum):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"siteward never caught signal {signum}")
            time.sleep(0.005)

    def send(self, signum):
        self.process.send_signal(signum)

    def finish(self, timeout=WAIT_SECONDS):
        """Waits for the end; returns what it wrote."""
        self.process.wait(timeout=timeout)
        self.reader.join(timeout=WAIT_SECONDS)
        stderr = self.process.stderr.read()
        self.process.stderr.close()
        self.process.stdout.close()
        return Finished(self.process.returncode, "\n".join(self.lines) + "\n" if self.lines
                        else "", stderr)

    def stop_in_pause(self):
        """Ends the loop with SIGINT during a pause. A pause is under way while
        SIGTERM is caught; should the pause end between that look and the
        signal, the signal falls into a cycle, is dropped, and the next pause
        gets another one."""
        for _ in range(10):
            self.wait_until_catching(signal.SIGTERM)
            self.send(signal.SIGINT)
            try:
                self.process.wait(timeout=5)
                break
            except subprocess.TimeoutExpired:
                log = self.messages()
                if log and log[-1] == ("INFO", "shutdown requested"):
                    raise AssertionError("shutdown requested, but the process did not end")
        return self.finish()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Siteward:
    """Runs the binary in the test's work folder with a clean environment:
    NO_COLOR=1, the trusted test CA, no SMTP_*, SITEWARD_* or proxy variables
    inherited. `env` may be changed by the test (None removes a variable)."""

    def __init__(self, directory, certs):
        self.directory = directory
        self.env = {}
        for name, value in os.environ.items():
            if (name.startswith("SMTP_") or name.startswith("SITEWARD_") or name == "NO_COLOR"
                    or name.lower() in PROXY_VARIABLES):
                continue
            self.env[name] = value
        self.env["NO_COLOR"] = "1"
        self.env["SITEWARD_EXTRA_CA_CERTS"] = str(certs.trusted_ca)
        self.started = []

    def command(self, args):
        return [str(BINARY), *[str(a) for a in args]]

    def environment(self, extra):
        env = dict(self.env)
        env.update(extra or {})
        return {k: v for k, v in env.items() if v is not None}

    def once(self, *args, env=None, timeout=WAIT_SECONDS * 3):
        """One `--once` cycle (the other options as given)."""
        result = subprocess.run(
            self.command(["--once", *args]), env=self.environment(env), cwd=self.directory,
            capture_output=True, text=True, timeout=timeout, restore_signals=True,
            preexec_fn=default_signals)
        return Finished(result.returncode, result.stdout, result.stderr)

    def start(self, *args, env=None):
        """A looping run (no --once)."""
        looping = Looping(self.command(args), self.environment(env), self.directory)
        self.started.append(looping)
        return looping

    def cleanup(self):
        for looping in self.started:
            looping.kill()


@pytest.fixture
def siteward(workdir, certs):
    runner = Siteward(workdir, certs)
    yield runner
    runner.cleanup()
