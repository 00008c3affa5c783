"""Alerts that are never false, lost or sent twice, through the real binary:
a descriptor limit set with `ulimit -n`, a mail server that refuses the
second mail of a cycle, a SIGTERM between two mails. (Running out of
descriptors altogether is provoked in the HTTP client's own tests.)"""
import shlex
import signal
import subprocess

from conftest import WAIT_SECONDS, Finished, read_state, write_targets

FAST = ("--timeout-seconds", "5", "--retries", "0")


def once_with_descriptors(siteward, limit, *args):
    """One cycle under `ulimit -n limit` (soft and hard), from a shell."""
    command = " ".join(shlex.quote(part) for part in siteward.command(["--once", *args]))
    result = subprocess.run(["bash", "-c", f"ulimit -n {limit} && exec {command}"],
                            env=siteward.environment(None), cwd=siteward.directory,
                            capture_output=True, text=True, timeout=WAIT_SECONDS * 6)
    return Finished(result.returncode, result.stdout, result.stderr)


def test_few_descriptors_lower_the_jobs_instead_of_failing_healthy_targets(siteward, nginx,
                                                                          smtp):
    path = nginx.site(up=True)
    urls = [nginx.url(f"{path}?n={n}") for n in range(300)]
    write_targets("urls.md", smtp().port, [{"url": url} for url in urls])
    result = once_with_descriptors(siteward, 128, *FAST, "--jobs", "1024", "--dry-run")
    assert result.returncode == 0, result.stderr
    lowered = [text for level, text in result.log if "at once instead of 1024" in text]
    assert len(lowered) == 1 and lowered[0].startswith("checking "), result.log
    assert "only 128 file descriptors may be open" in lowered[0]
    assert [text for level, text in result.log if level != "INFO"] == []
    assert sum(text.startswith("UP   ") for _, text in result.log) == len(urls)


def test_a_refused_second_mail_keeps_the_first_and_retries_only_itself(siteward, nginx, smtp):
    a, b = nginx.site(up=False), nginx.site(up=False)
    url_a, url_b = nginx.url(a), nginx.url(b)
    targets = [{"url": url_a, "subject": "A down", "online_subject": "A back"},
               {"url": url_b, "subject": "B down", "to": "team-b@example.com"}]
    refusing = smtp(refuse=["team-b@example.com"])
    write_targets("urls.md", refusing.port, targets)
    first = siteward.once(*FAST)
    assert first.returncode == 0
    assert any(level == "ERROR" and "failed to send alert email" in text
               for level, text in first.log), first.log
    state = read_state(siteward.directory / ".monitor-state.json")
    assert list(state) == [url_a] and state[url_a]["online"] is False

    # A came back meanwhile: its back-online mail is due, not its down mail again.
    nginx.set(a, up=True)
    accepting = smtp()
    write_targets("urls.md", accepting.port, targets)
    assert siteward.once(*FAST).returncode == 0
    assert [m["mail"]["Subject"] for m in refusing.messages()] == ["A down"]
    assert [m["mail"]["Subject"] for m in accepting.messages()] == ["A back", "B down"]


def test_sigterm_between_two_mails_keeps_what_went_out(siteward, nginx, smtp, scripted_http):
    url_a = nginx.url(nginx.site(up=False))
    url_b = scripted_http.url("/slow/3")
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url_a, "subject": "A down"},
                                           {"url": url_b, "subject": "B down"}])
    running = siteward.start("--once", "--timeout-seconds", "1", "--retries", "0")
    running.wait_for(f"sent down alert for {url_a}")
    running.send(signal.SIGTERM)
    finished = running.finish()
    assert finished.returncode == 0, finished.stdout
    assert ("INFO", "shutdown requested") in finished.log
    assert [m["mail"]["Subject"] for m in server.messages()] == ["A down"]
    state = read_state(siteward.directory / ".monitor-state.json")
    assert list(state) == [url_a]
