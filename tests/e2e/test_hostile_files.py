"""Hostile files through the real binary: a ".env" that expands without end,
special files in place of the target and state files, and a target file
made of nothing but blank body lines."""
import os
import resource
import subprocess

import pytest

from conftest import BINARY, free_port, write_targets

FAST = ("--timeout-seconds", "1", "--retries", "0")


def sanitized():
    """Whether the binary carries the sanitizer runtimes, which reserve vast
    address space and keep freed memory in quarantine."""
    libraries = subprocess.run(["ldd", str(BINARY)], capture_output=True, text=True).stdout
    return "libasan" in libraries or "libubsan" in libraries


def limited_memory():
    # Should the bound break again, the run fails here instead of taking
    # the machine's memory.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


@pytest.mark.skipif(sanitized(), reason="the address-space limit does not suit the sanitizers")
def test_env_expansion_bomb_is_cut_silently(siteward):
    # 569 bytes that would expand to 32 GiB.
    lines = ["A0=x"] + [f"A{n}=${{A{n - 1}}}${{A{n - 1}}}" for n in range(1, 35)]
    (siteward.directory / ".env").write_text("\n".join(lines) + "\n")

    result = subprocess.run([str(BINARY), "--version"], cwd=siteward.directory,
                            env=siteward.environment({}), capture_output=True, text=True,
                            timeout=60, preexec_fn=limited_memory)

    assert (result.returncode, result.stdout, result.stderr) == (0, "siteward 0.1.0\n", "")


def test_special_files_fail_the_cycle_and_the_loop_goes_on(siteward):
    os.mkfifo(siteward.directory / "urls.md")
    first = siteward.start("-i", "1", *FAST)
    log = first.wait_for("sleeping for 1 seconds", count=2)
    first.stop_in_pause()
    assert log[0] == ("ERROR", "failed to read config file urls.md: not a regular file")

    os.unlink(siteward.directory / "urls.md")
    url = f"http://127.0.0.1:{free_port()}/"
    write_targets("urls.md", free_port(), [{"url": url}])
    os.mkfifo(siteward.directory / "fifo.json")
    os.symlink("/dev/zero", siteward.directory / "zero.json")
    for name in ("fifo.json", "zero.json"):
        looping = siteward.start("-i", "1", "--dry-run", "--state", name, *FAST)
        log = looping.wait_for("sleeping for 1 seconds", count=2)
        looping.stop_in_pause()
        assert log[:2] == [("ERROR", f"failed to read state file {name}: not a regular file"),
                           ("INFO", "sleeping for 1 seconds")], log


@pytest.mark.skipif(sanitized(), reason="the sanitizers' own memory would be measured")
def test_blank_body_lines_cost_about_the_files_own_size(siteward):
    blank = 16 << 20
    url = f"http://127.0.0.1:{free_port()}/"
    write_targets("urls.md", free_port(), [{"url": url, "body": "first" + "\n" * blank + "last"}])

    process = subprocess.Popen([str(BINARY), "--once", "--dry-run", *FAST],
                               cwd=siteward.directory, env=siteward.environment({}),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=limited_memory)
    _, status, usage = os.wait4(process.pid, 0)

    assert os.waitstatus_to_exitcode(status) == 0
    peak = usage.ru_maxrss * 1024
    # The text, the body gathered from it and the alert made of that, with
    # room for the program itself; a string per blank line took 60 times the file.
    assert peak < 8 * blank + (64 << 20), f"peak {peak >> 20} MiB for a {blank >> 20} MiB file"
