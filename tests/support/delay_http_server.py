"""An HTTP/1.1 server that answers every request after a set delay, on one or
more loopback addresses, recording when each request arrived and how it ended.

Usage: delay_http_server.py [--address A]... [--delay MS] [--cert PEM --key PEM]

Each address (default 127.0.0.1) gets a free port of its own; the first output
line is "PORTS" followed by one "address:port" per address, in the order given.
The server runs until its standard input is closed.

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


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", action="append")
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    return parser.parse_args()


def response(code, body=b""):
    reason = {200: "OK", 503: "Service Unavailable"}[code]
    return (f"HTTP/1.1 {code} {reason}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


def plan(path, default_delay):
    """(status, seconds to wait) for `path`; a status of None never answers."""
    parts = path.split("/")
    if len(parts) > 2 and parts[1] in ("delay", "down"):
        return (200 if parts[1] == "delay" else 503), float(parts[2]) / 1000
    if len(parts) > 1 and parts[1] == "hang":
        return None, 0
    return 200, default_delay / 1000


async def serve(reader, writer, address, default_delay):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            method, target = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")[:2]
            if target == "/__record":
                body = json.dumps(RECORD).encode()
                writer.write(response(200, body if method == "GET" else b""))
                await writer.drain()
                continue
            entry = {"address": address, "method": method, "path": target,
                     "arrived": time.monotonic(), "answered": None, "closed": None}
            RECORD.append(entry)
            status, wait = plan(target, default_delay)
            if status is None:
                await reader.read()  # until the client goes
                entry["closed"] = time.monotonic()
                return
            await asyncio.sleep(wait)
            writer.write(response(status))
            await writer.drain()
            entry["answered"] = time.monotonic()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    options = parse_arguments()
    context = None
    if options.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options.cert, options.key)
    servers = []
    for address in options.address or ["127.0.0.1"]:
        def handler(reader, writer, address=address):
            return serve(reader, writer, address, options.delay)
        servers.append(await asyncio.start_server(handler, address, 0, ssl=context,
                                                  backlog=1024))
    ports = [f"{s.sockets[0].getsockname()[0]}:{s.sockets[0].getsockname()[1]}"
             for s in servers]
    print("PORTS " + " ".join(ports), flush=True)
    # The test or benchmark that started us closes our stdin when it is done.
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
