"""An HTTP/1.1 server that answers every request after a set delay, on one or
more loopback addresses, recording when each request arrived and how it ended.

Usage: delay_http_server.py [--address A]... [--delay MS] [--cert PEM --key PEM]
                            [--no-record]

Each address (default 127.0.0.1) gets a free port of its own; the first output
line is "PORTS" followed by one "address:port" per address, in the order given.
The server runs until its standard input is closed. It is one asyncio loop
without a coroutine per request, so that it keeps up with a benchmark.

Paths (HEAD and GET alike, empty bodies, keep-alive):
  /delay/<ms>/<anything>   200 after <ms> milliseconds
  /down/<ms>/<anything>    503 after <ms> milliseconds
  /hang/<anything>         never answered; held until the client closes it
  /__record                the record as JSON: one object per request with
                           address, method, path, and the monotonic times
                           "arrived", "answered" and "closed" (null if not)
  anything else            200 after the --delay milliseconds (default 0)
"""
import argparse
import asyncio
import json
import ssl
import sys
import time

RECORD = []
REASONS = {200: "OK", 503: "Service Unavailable"}


def response(code, body=b""):
    return (f"HTTP/1.1 {code} {REASONS[code]}\r\nContent-Length: {len(body)}\r\n\r\n"
            .encode() + body)


def plan(path, default_delay):
    """(status, seconds to wait) for `path`; a status of None never answers."""
    parts = path.split("/")
    if len(parts) > 2 and parts[1] in ("delay", "down"):
        return (200 if parts[1] == "delay" else 503), float(parts[2]) / 1000
    if len(parts) > 1 and parts[1] == "hang":
        return None, 0
    return 200, default_delay / 1000


class Connection(asyncio.Protocol):
    """One client connection; requests on it are answered one after another."""

    def __init__(self, address, options):
        self.address = address
        self.options = options
        self.buffer = b""
        self.pending = []  # request heads not yet answered, oldest first
        self.busy = None  # the record entry being answered
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        while b"\r\n\r\n" in self.buffer:
            head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
            self.pending.append(head)
        self.next()

    def next(self):
        if self.busy is not None or not self.pending or self.transport.is_closing():
            return
        line = self.pending.pop(0).split(b"\r\n", 1)[0].decode("latin-1")
        method, target = (line.split(" ") + ["", ""])[:2]
        if target == "/__record":
            body = json.dumps(RECORD).encode()
            self.transport.write(response(200, body if method == "GET" else b""))
            self.next()
            return
        self.busy = {"address": self.address, "method": method, "path": target,
                     "arrived": time.monotonic(), "answered": None, "closed": None}
        if not self.options.no_record:
            RECORD.append(self.busy)
        status, wait = plan(target, self.options.delay)
        if status is not None:
            asyncio.get_running_loop().call_later(wait, self.answer, status)

    def answer(self, status):
        if self.transport.is_closing():
            return
        self.transport.write(response(status))
        self.busy["answered"] = time.monotonic()
        self.busy = None
        self.next()

    def connection_lost(self, exc):
        if self.busy is not None and self.busy["answered"] is None:
            self.busy["closed"] = time.monotonic()


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", action="append")
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--no-record", action="store_true")
    return parser.parse_args()


async def main():
    options = parse_arguments()
    context = None
    if options.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options.cert, options.key)
    loop = asyncio.get_running_loop()
    # A failed TLS handshake is what some tests are about; it is no news here.
    loop.set_exception_handler(lambda _loop, _context: None)
    servers = []
    for address in options.address or ["127.0.0.1"]:
        servers.append(await loop.create_server(
            lambda address=address: Connection(address, options), address, 0, ssl=context,
            backlog=1024))
    ports = [":".join(str(part) for part in s.sockets[0].getsockname()[:2]) for s in servers]
    print("PORTS " + " ".join(ports), flush=True)
    # The test or benchmark that started us closes our stdin when it is done.
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
