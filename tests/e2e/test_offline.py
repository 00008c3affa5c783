"""When the monitor itself fails, through the real binary: reference sites
that tell whether this machine's network works (--reference-url), so that a
network outage mails nobody, and the heartbeat after every saved cycle
(--heartbeat-url) that a watcher expects to hear."""
import json
import os

from conftest import ScriptedHttp, free_port, read_state, unique, write_targets

FAST = ("--timeout-seconds", "3", "--retries", "0")
REFERENCE_WARNING = "every reference failed, so no alerts are sent this cycle: "


def metric(path, name):
    """The sample lines of `name` in the metrics file."""
    return [line for line in path.read_text().splitlines() if line.startswith(name)]


def warnings(run):
    return [text for level, text in run.log if level == "WARN"]


def test_network_outage_mails_nobody_changes_nothing_and_sends_no_heartbeat(siteward, smtp,
                                                                          scripted_http):
    server = smtp()
    network = ScriptedHttp()  # the references, and targets behind the same network
    back = None
    try:
        shop, docs = network.url("/status/200/shop"), network.url("/status/200/docs")
        write_targets("urls.md", server.port, [{"url": shop, "subject": "Shop down"},
                                               {"url": docs, "subject": "Docs down"}])
        beat_path = f"/status/200/{unique('beat')}"
        beat = scripted_http.url(beat_path) + "?key=s3cret"
        state = siteward.directory / ".monitor-state.json"
        prom = siteward.directory / "siteward.prom"

        def run(*references):
            args = [*FAST, "--heartbeat-url", beat, "--metrics-file", prom]
            for reference in references:
                args += ["--reference-url", reference]
            finished = siteward.once(*args)
            assert finished.returncode == 0, finished.stderr
            return finished

        # An answer with an error status proves the network as well as a 200.
        refused = f"http://127.0.0.1:{free_port()}/"
        first = run(refused, network.url("/status/503/reference"))
        assert [text for text in warnings(first) if text.startswith(REFERENCE_WARNING)] == []
        assert {url: entry["online"] for url, entry in read_state(state).items()} == {
            shop: True, docs: True}
        assert scripted_http.hits(beat_path) == (0, 1)
        assert metric(prom, "siteward_network_up") == ["siteward_network_up 1"]

        network.stop()  # this machine's network fails: references and targets alike
        before = state.read_bytes()
        stat = os.stat(state)
        offline = run(refused, network.url("/status/503/reference"))
        messages = [text for _, text in offline.log]
        assert f"DOWN {shop} (" in "\n".join(messages)
        assert f"DOWN {docs} (" in "\n".join(messages)
        [warning] = [text for text in warnings(offline) if text.startswith(REFERENCE_WARNING)]
        assert refused in warning and network.url("/status/503/reference") in warning
        assert "Couldn't connect to server" in warning
        assert not any("reference" in text for text in messages if text.startswith(("UP", "DOWN")))
        assert not any(text.startswith("sent ") for text in messages)
        assert server.messages() == []
        assert state.read_bytes() == before
        after = os.stat(state)
        assert (after.st_ino, after.st_mtime_ns) == (stat.st_ino, stat.st_mtime_ns)
        assert scripted_http.hits(beat_path) == (0, 1), "no heartbeat after an offline cycle"
        assert metric(prom, "siteward_network_up") == ["siteward_network_up 0"]
        assert f'siteward_up{{url="{shop}",name="{shop}"}} 1' in metric(prom, "siteward_up")

        # The network is back, but the targets went down for real meanwhile.
        back = ScriptedHttp()
        decided = run(back.url("/status/200/reference"))
        assert sorted(m["mail"]["Subject"] for m in server.messages()) == ["Docs down",
                                                                           "Shop down"]
        assert {url: entry["online"] for url, entry in read_state(state).items()} == {
            shop: False, docs: False}
        assert scripted_http.hits(beat_path) == (0, 2)
        assert metric(prom, "siteward_network_up") == ["siteward_network_up 1"]
        assert "s3cret" not in decided.stdout

        # A failed cycle sends no heartbeat either.
        (siteward.directory / "urls.md").write_text("no entries\n")
        failed = run(back.url("/status/200/reference"))
        assert any(level == "ERROR" for level, _ in failed.log)
        assert scripted_http.hits(beat_path) == (0, 2), "no heartbeat after a failed cycle"
    finally:
        if back is not None:
            back.stop()
        if network.process.poll() is None:
            network.stop()


def test_a_failed_heartbeat_is_a_warning_that_hides_its_secret(siteward, smtp, nginx):
    server = smtp()
    write_targets("urls.md", server.port, [{"url": nginx.url(nginx.site())}])
    prom = siteward.directory / "siteward.prom"
    beat = f"http://watch:pa55@127.0.0.1:{free_port()}/ping/s3cret?key=s3cret"
    finished = siteward.once(*FAST, "--heartbeat-url", beat, "--metrics-file", prom)
    assert finished.returncode == 0, finished.stderr
    [warning] = [text for text in warnings(finished) if text.startswith("heartbeat")]
    assert warning.startswith("heartbeat to http://[redacted]@127.0.0.1:"), warning
    assert "/[redacted] failed: Failed to connect to 127.0.0.1 port" in warning, warning
    assert "s3cret" not in finished.stdout and "pa55" not in finished.stdout
    assert not any(level == "ERROR" for level, _ in finished.log)
    assert (siteward.directory / ".monitor-state.json").exists()
    assert metric(prom, "siteward_heartbeat_failures_total") == [
        "siteward_heartbeat_failures_total 1"]


def test_an_offline_cycle_keeps_counts_and_shows_on_the_page(siteward, smtp, scripted_http):
    server = smtp()
    shop = scripted_http.url(f"/status/503/{unique('shop')}")
    write_targets("urls.md", server.port, [{"url": shop, "subject": "Shop down"}])
    state = siteward.directory / ".monitor-state.json"
    www = siteward.directory / "www"
    www.mkdir()
    reachable = scripted_http.url("/status/200/reference")
    refused = f"http://127.0.0.1:{free_port()}/"

    def run(reference):
        finished = siteward.once(*FAST, "--confirm-cycles", "2", "--history", "history.db",
                                 "--html", www, "--reference-url", reference)
        assert finished.returncode == 0, finished.stderr
        return json.loads((www / "status.json").read_text()), (www / "index.html").read_text()

    status, page = run(reachable)
    assert (status["network_up"], "offline_since" in status) == (True, False)
    counted = json.loads(state.read_text())["urls"]
    assert counted[shop]["failures"] == 1

    status, page = run(refused)
    document = json.loads(state.read_text())
    assert document["urls"] == counted, "an offline cycle changes no record"
    since = document["cycles"]["offline_since"]
    assert (status["network_up"], status["offline_since"]) == (False, since)
    assert "Monitor offline since" in page and "All 1 target up" not in page
    assert server.messages() == []

    status, page = run(reachable)
    assert [m["mail"]["Subject"] for m in server.messages()] == ["Shop down"]
    assert status["network_up"] is True and "Monitor offline" not in page
    assert "offline_since" not in json.loads(state.read_text())["cycles"]
