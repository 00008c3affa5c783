"""A channel that stops answering, through the real binary: once it has
failed in a cycle, its later alerts of that cycle are owed at once, so a dead
receiver costs one time limit per cycle, not one per alerting target."""
import json
import socket
import threading

from conftest import write_targets


class Silent:
    """Accepts connections on 127.0.0.1 and never says a word."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.accepted:
            connection.close()


def test_a_webhook_that_never_answers_costs_one_time_limit_per_cycle(siteward, nginx, smtp):
    server = smtp()
    silent = Silent()
    try:
        urls = [nginx.url(nginx.site(up=False)) for _ in range(3)]
        write_targets("urls.md", server.port, [{"url": url} for url in urls],
                      settings=[f"WEBHOOK_URL=http://127.0.0.1:{silent.port}/hook"])
        finished = siteward.once("--timeout-seconds", "2", "--retries", "0")
        assert finished.returncode == 0, finished.stderr
        assert len(silent.accepted) == 1, "tried once, then owed at once"
        errors = [text for level, text in finished.log if level == "ERROR"]
        assert len(errors) == 3, errors
        assert sum("not tried: it failed earlier this cycle" in text for text in errors) == 2
        assert len(server.messages()) == 3, "mail goes out all the same"
        state = json.loads((siteward.directory / ".monitor-state.json").read_text())
        assert all(state["urls"][url]["owed"][0]["channels"] == ["webhook"] for url in urls)
    finally:
        silent.close()
