"""The run loop through the real binary: pauses, interrupts and the interval.

A looping siteward is always started with SIGINT and SIGTERM at their default
action. Whether a pause is under way is read from the process's caught-signal
mask: SIGTERM is caught exactly while a pause lasts."""
import signal
import time

import pytest

from conftest import WAIT_SECONDS, log_times, unique, write_targets

UP_DETAIL = "HEAD returned HTTP 200 OK"


def wait_for_hits(scripted_http, path, count):
    """Waits until the scripted server has received `count` HEAD requests for `path`."""
    deadline = time.monotonic() + WAIT_SECONDS
    while scripted_http.hits(path)[0] < count:
        assert time.monotonic() < deadline, f"no {count} requests for {path}"
        time.sleep(0.01)


def pattern(log, period):
    """Whether `log` is `period` repeated at least twice and then "shutdown requested"."""
    body, last = log[:-1], log[-1]
    repeats = len(body) // len(period)
    return (last == ("INFO", "shutdown requested") and repeats >= 2
            and body == period * repeats)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_interrupt_during_pause_ends_with_status_0(siteward, nginx, smtp, signum):
    url = nginx.url(nginx.site())
    write_targets("urls.md", smtp().port, [{"url": url}])
    process = siteward.start("-i", "600", "--retries", "0")
    process.wait_for("sleeping for 600 seconds")
    process.wait_until_catching(signum)

    process.send(signum)
    result = process.finish()

    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [("INFO", f"UP   {url} ({UP_DETAIL})"),
                          ("INFO", "sleeping for 600 seconds"),
                          ("INFO", "shutdown requested")]


def test_sigint_before_the_first_pause_ends_the_cycle_before_the_next_turn(
        siteward, scripted_http, smtp):
    path = f"/slow/2/{unique('first')}"
    write_targets("urls.md", smtp().port, [{"url": scripted_http.url(path)}])
    process = siteward.start("-i", "1", "--retries", "0", "--timeout-seconds", "10")
    wait_for_hits(scripted_http, path, 1)
    assert process.catches(signal.SIGINT), "the first cycle listens for Ctrl-C"

    process.send(signal.SIGINT)
    result = process.finish()

    # The probe under way ends; the target's turn does not come.
    assert result.returncode == 0
    assert result.log == [("INFO", "shutdown requested")]
    assert not (siteward.directory / ".monitor-state.json").exists()


def test_sigint_during_a_later_cycle_is_neither_obeyed_nor_remembered(
        siteward, scripted_http, smtp):
    path = f"/slow/1.5/{unique('later')}"
    url = scripted_http.url(path)
    write_targets("urls.md", smtp().port, [{"url": url}])
    process = siteward.start("-i", "1", "--retries", "0", "--timeout-seconds", "10")
    process.wait_for("sleeping for 1 seconds")
    wait_for_hits(scripted_http, path, 2)  # the second cycle waits for its answer

    process.send(signal.SIGINT)
    # That cycle runs to its end and the pause after it runs out by its timer:
    # the third cycle starts.
    wait_for_hits(scripted_http, path, 3)
    log = process.messages()
    assert log[:4] == [("INFO", f"UP   {url} ({UP_DETAIL})"), ("INFO", "sleeping for 1 seconds")] * 2

    result = process.stop_in_pause()
    assert (result.returncode, result.stderr) == (0, "")
    assert pattern(result.log, [("INFO", f"UP   {url} ({UP_DETAIL})"),
                                ("INFO", "sleeping for 1 seconds")]), result.log


def test_interval_is_counted_from_the_end_of_a_cycle(siteward, scripted_http, smtp):
    # Each cycle takes at least 2 seconds (the target answers after 2), the
    # pause is 1: cycles start at least 3 seconds apart, not 1 or 2.
    path = f"/slow/2/{unique('interval')}"
    url = scripted_http.url(path)
    write_targets("urls.md", smtp().port, [{"url": url}])
    process = siteward.start("-i", "1", "--retries", "0", "--timeout-seconds", "10")
    process.wait_for("sleeping for 1 seconds", count=2)
    result = process.stop_in_pause()

    assert pattern(result.log, [("INFO", f"UP   {url} ({UP_DETAIL})"),
                                ("INFO", "sleeping for 1 seconds")]), result.log
    ups = log_times(result.stdout, "UP   ")
    sleeps = log_times(result.stdout, "sleeping for ")
    slack = 0.05  # the log's clock and the timer's clock need not agree to the microsecond
    for before, after in zip(ups, ups[1:]):
        assert after - before >= 3 - slack
    for pause_start, next_up in zip(sleeps, ups[1:]):
        assert next_up - pause_start >= 1 + 2 - slack


def test_failing_cycle_in_loop_mode_is_logged_and_followed_by_a_pause(siteward):
    process = siteward.start("-i", "1", "--config", "missing.md")
    # Stopped in a later pause: the earlier ones, ended by their timer, must
    # leave nothing behind that keeps the process alive after the interrupt.
    process.wait_for("sleeping for 1 seconds", count=3)
    result = process.stop_in_pause()
    assert (result.returncode, result.stderr) == (0, "")
    assert pattern(result.log, [
        ("ERROR", "failed to read config file missing.md: No such file or directory"),
        ("INFO", "sleeping for 1 seconds")]), result.log


def test_target_file_changed_between_cycles_takes_effect(siteward, nginx, smtp):
    first, second = nginx.url(nginx.site()), nginx.url(nginx.site())
    server = smtp()
    write_targets("urls.md", server.port, [{"url": first}])
    process = siteward.start("-i", "1", "--retries", "0")
    process.wait_for("sleeping for 1 seconds")
    write_targets("urls.md", server.port, [{"url": second}])
    process.wait_for(f"UP   {second} ({UP_DETAIL})")
    result = process.stop_in_pause()
    assert result.returncode == 0
    assert result.log[:2] == [("INFO", f"UP   {first} ({UP_DETAIL})"),
                              ("INFO", "sleeping for 1 seconds")]
    assert ("INFO", f"UP   {second} ({UP_DETAIL})") in result.log


def test_sigterm_during_a_later_cycle_ends_it_before_the_next_turn(siteward, scripted_http,
                                                                   smtp):
    path = f"/slow/2/{unique('term')}"
    url = scripted_http.url(path)
    write_targets("urls.md", smtp().port, [{"url": url}])
    state = siteward.directory / "state.json"
    process = siteward.start("-i", "1", "--retries", "0", "--timeout-seconds", "10",
                             "--state", state)
    process.wait_for("sleeping for 1 seconds")
    saved = state.read_text()
    wait_for_hits(scripted_http, path, 2)
    assert process.catches(signal.SIGTERM), "a cycle listens for SIGTERM"

    process.send(signal.SIGTERM)
    result = process.finish()

    assert result.returncode == 0
    assert result.log == [("INFO", f"UP   {url} ({UP_DETAIL})"), ("INFO", "sleeping for 1 seconds"),
                          ("INFO", "shutdown requested")]
    assert state.read_text() == saved


@pytest.mark.parametrize("interval", ["18446744073709551615", "9223372037"])
def test_the_largest_intervals_pause_instead_of_spinning(siteward, nginx, interval):
    # A deadline past the clock's range, were it not held within it, would lie
    # in the past: the pause would end at once and cycles would follow
    # without end.
    url = nginx.url(nginx.site())
    write_targets("urls.md", 1, [{"url": url}])
    process = siteward.start("-i", interval, "--retries", "0", "--dry-run")
    process.wait_for(f"sleeping for {interval} seconds")
    process.wait_until_catching(signal.SIGTERM)
    time.sleep(1)
    result = process.stop_in_pause()
    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == [("INFO", f"UP   {url} ({UP_DETAIL})"),
                          ("INFO", f"sleeping for {interval} seconds"),
                          ("INFO", "shutdown requested")]
