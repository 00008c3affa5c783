"""An HTTP/1.1 server on 127.0.0.1 that misbehaves on demand, for the probe tests.

It binds a free port and prints "PORT <n>" on its first output line; with
"--cert FILE --key FILE" it speaks HTTPS with that certificate; with
"--reload-cert" as well it reads both files again for every connection, so a
test renews the certificate by replacing them. Paths:
  /split/<head>/<get>       HEAD answers <head>, GET answers <get> (empty bodies)
  /status/<code>            both methods answer <code>
  /redirect/<n>             302 to /redirect/<n-1>; /redirect/0 answers 200
                            with the body "end of the redirect chain"
  /text/<code>?<pieces>     HEAD answers 405; GET answers <code> with the body
                            <pieces> (quoted; "|" separates them) sent as
                            separate writes 50 ms apart
  /filler/<kib>?<text>      HEAD answers 405; GET answers 200 with <kib> KiB of
                            "x" and then <text>, as fast as it is read
  /gzip/<kib>?<text>        like /filler, gzip-compressed when the request
                            accepts gzip; otherwise the body "not compressed"
  /redirect-to?<location>   302 to <location>
  /moved/<code>             <code> with a Location to /status/404
  /slow/<seconds>           answers 200 after <seconds>
  /split-broken             HEAD gets half a response head, GET answers 200
  /split-slow/<seconds>     HEAD answers 405, GET answers 200 after <seconds>
  /stream                   HEAD answers 405, GET sends a large body very slowly
  /flaky/<key>/<n>          the first <n> requests answer 503, later ones 200
  /sequence/<key>/<a>,<b>   request i answers the i-th code; the last repeats
  /close-mid-head           sends part of a response head, then closes
  /malformed                sends a line that is no HTTP status line
  /__hits/<path>            "HEAD <h> GET <g>": requests seen for /<path>
  /__times/<path>           when each request for /<path> arrived: seconds on
                            this server's monotonic clock, one per line
  /__accept-encoding/<path> the Accept-Encoding header of the last request for
                            /<path>, or "none"
  /__connections            how many connections were accepted so far
  /__posts/<path>           JSON list of the POSTs to /<path>: each with its
                            "headers" (name -> value) and "body" (text)
A POST is answered like the other methods (/status/<code>, /flaky/<key>/<n>,
/slow/<seconds>, ...), after its body is read and recorded, and with a body as
a webhook receiver's answers have: "ok" for a success, else an error page.
Requests in absolute form ("GET http://host/path", as sent to a proxy) are
served as if they were for /path.
"""
import collections
import gzip
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
HITS = collections.Counter()
TIMES = collections.defaultdict(list)
CONNECTIONS = [0]
ACCEPT_ENCODING = {}
POSTS = collections.defaultdict(list)
ERROR_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Error %d</title></head>\n"
              b"<body><h1>Error %d</h1><p>The receiver could not take the message.</p></body></html>\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    make_context = None  # with --reload-cert: a fresh TLS context per connection

    def get_request(self):
        connection, address = super().get_request()
        if self.make_context is not None:
            connection = self.make_context().wrap_socket(
                connection, server_side=True, do_handshake_on_connect=False)
        return connection, address

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate, or hangs up early

    def process_request(self, request, client_address):
        with LOCK:
            CONNECTIONS[0] += 1
        super().process_request(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.route()

    def do_GET(self):
        self.route()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = self.path.partition("?")[0]
        with LOCK:
            POSTS[path].append({"headers": dict(self.headers.items()),
                                "body": body.decode("utf-8", "replace"),
                                "query": self.path.partition("?")[2]})
        self.route()

    def answer(self, code, body=b"", headers=()):
        if self.command == "POST" and not body:
            body = b"ok" if code < 300 else ERROR_PAGE % (code, code)
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        target = self.path
        if target.startswith("http://"):
            target = "/" + target.split("/", 3)[3]
        path, _, query = target.partition("?")
        parts = path.strip("/").split("/")
        if parts[0] not in ("__hits", "__times", "__connections", "__accept-encoding", "__posts"):
            with LOCK:
                HITS[(self.command, path)] += 1
                TIMES[path].append(time.monotonic())
                ACCEPT_ENCODING[path] = self.headers.get("Accept-Encoding", "none")
        head = self.command == "HEAD"
        kind = parts[0]
        if kind == "split":
            self.answer(int(parts[1] if head else parts[2]))
        elif kind == "status":
            self.answer(int(parts[1]))
        elif kind == "redirect":
            left = int(parts[1])
            if left == 0:
                self.answer(200, b"end of the redirect chain")
            else:
                self.answer(302, headers=[("Location", f"/redirect/{left - 1}")])
        elif kind == "moved":
            self.answer(int(parts[1]), headers=[("Location", "/status/404")])
        elif kind == "redirect-to":
            # Any bytes, UTF-8 included, go out as they were quoted.
            location = urllib.parse.unquote_to_bytes(query).decode("latin-1")
            self.answer(302, headers=[("Location", location)])
        elif kind == "padded":
            # A head far longer than one read, its status line's meaning last.
            status = int(parts[2])
            headers = [("X-Padding", "p" * int(parts[1]))]
            if 300 <= status < 400:
                headers.append(("Location", "/status/200"))
            self.answer(status, b"b" * 50_000, headers)
        elif kind == "slow":
            time.sleep(float(parts[1]))
            self.answer(200)
        elif kind == "split-broken":
            if head:
                self.close_mid_head()
            else:
                self.answer(200)
        elif kind == "split-slow":
            if not head:
                time.sleep(float(parts[1]))
            self.answer(405 if head else 200)
        elif kind == "stream":
            self.stream()
        elif kind in ("text", "filler", "gzip") and head:
            self.answer(405)
        elif kind == "text":
            pieces = [urllib.parse.unquote_to_bytes(p) for p in query.split("|")]
            self.send_pieces(int(parts[1]), pieces, pause=0.05)
        elif kind == "filler":
            text = urllib.parse.unquote_to_bytes(query)
            self.send_filler(int(parts[1]), text)
        elif kind == "gzip":
            text = urllib.parse.unquote_to_bytes(query)
            if "gzip" in self.headers.get("Accept-Encoding", ""):
                body = gzip.compress(b"x" * (int(parts[1]) * 1024) + text)
                self.answer(200, body, [("Content-Encoding", "gzip")])
            else:
                self.answer(200, b"not compressed")
        elif kind == "flaky":
            key = ("flaky", parts[1])
            with LOCK:
                HITS[key] += 1
                seen = HITS[key]
            self.answer(503 if seen <= int(parts[2]) else 200)
        elif kind == "sequence":
            key = ("sequence", parts[1])
            codes = parts[2].split(",")
            with LOCK:
                HITS[key] += 1
                seen = HITS[key]
            self.answer(int(codes[min(seen, len(codes)) - 1]))
        elif kind == "close-mid-head":
            self.close_mid_head()
        elif kind == "malformed":
            self.wfile.write(b"SOMETHING ELSE ENTIRELY\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
        elif kind == "__hits":
            target = "/" + "/".join(parts[1:])
            with LOCK:
                text = f"HEAD {HITS[('HEAD', target)]} GET {HITS[('GET', target)]}"
            self.answer(200, text.encode())
        elif kind == "__times":
            target = "/" + "/".join(parts[1:])
            with LOCK:
                text = "".join(f"{stamp:.6f}\n" for stamp in TIMES[target])
            self.answer(200, text.encode())
        elif kind == "__accept-encoding":
            target = "/" + "/".join(parts[1:])
            with LOCK:
                text = ACCEPT_ENCODING.get(target, "none")
            self.answer(200, text.encode())
        elif kind == "__posts":
            target = "/" + "/".join(parts[1:])
            with LOCK:
                text = json.dumps(POSTS[target])
            self.answer(200, text.encode())
        elif kind == "__connections":
            with LOCK:
                text = str(CONNECTIONS[0])
            self.answer(200, text.encode())
        else:
            self.answer(404)

    def send_pieces(self, code, pieces, pause):
        self.send_response(code)
        self.send_header("Content-Length", str(sum(len(p) for p in pieces)))
        self.end_headers()
        self.wfile.flush()
        try:
            for index, piece in enumerate(pieces):
                if index > 0:
                    time.sleep(pause)
                self.wfile.write(piece)
                self.wfile.flush()
        except OSError:
            self.close_connection = True

    def send_filler(self, kib, text):
        self.send_response(200)
        self.send_header("Content-Length", str(kib * 1024 + len(text)))
        self.end_headers()
        try:
            for _ in range(kib // 64):
                self.wfile.write(b"x" * 65536)
            self.wfile.write(b"x" * (kib % 64 * 1024) + text)
            self.wfile.flush()
        except OSError:  # the client read enough
            self.close_connection = True

    def close_mid_head(self):
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n")
        self.wfile.flush()
        self.close_connection = True

    def stream(self):
        if self.command == "HEAD":
            self.answer(405)
            return
        size = 10_000_000
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            for _ in range(600):
                self.wfile.write(b"x" * 1000)
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass
        self.close_connection = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if "--cert" in sys.argv:
        def make_context():
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1],
                                    sys.argv[sys.argv.index("--key") + 1])
            return context
        # The handshake runs in each connection's own thread, on its first read.
        if "--reload-cert" in sys.argv:
            server.make_context = make_context
        else:
            server.socket = make_context().wrap_socket(server.socket, server_side=True,
                                                       do_handshake_on_connect=False)
    print(f"PORT {server.server_address[1]}", flush=True)
    # The test that started us closes our stdin when it is done.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
