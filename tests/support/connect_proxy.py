"""A small HTTP proxy on 127.0.0.1 that serves only CONNECT, the way HTTPS goes
through a proxy: it answers "HTTP/1.1 200 Connection established" and then
relays bytes both ways. Tunnels lead only to 127.0.0.1.

It binds a free port and prints "PORT <n>" on its first output line. Each
tunnel it opens is appended as "CONNECT <host>:<port>" to the file named by
"--record". It ends when its standard input is closed.
"""
import socket
import sys
import threading


def relay(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for end in (source, sink):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def read_head(client):
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(4096)
        if not data:
            return None
        head += data
    return head.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def serve(client, record):
    with client:
        head = read_head(client)
        if head is None:
            return
        method, target = (head.split("\r\n", 1)[0].split(" ") + ["", ""])[:2]
        host, _, port = target.rpartition(":")
        if method != "CONNECT" or host not in ("127.0.0.1", "localhost"):
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)))
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with open(record, "a") as log:
            log.write(f"CONNECT {target}\n")
        with upstream:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=relay, args=(upstream, client), daemon=True)
            back.start()
            relay(client, upstream)
            back.join()


def main():
    record = sys.argv[sys.argv.index("--record") + 1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(f"PORT {listener.getsockname()[1]}", flush=True)

    def accept():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=serve, args=(client, record), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
