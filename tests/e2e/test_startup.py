"""Start-up through the real binary: exit statuses, streams and the .env file."""
import resource
import subprocess

import pytest

from conftest import BINARY

BAD_LEVEL = (
    'ignoring `curl=loud`: invalid level `loud`: expected one of "off", "error", "warn", '
    '"info", "debug", "trace"\n'
)


def run(*args, cwd=None, preexec_fn=None):
    return subprocess.run(
        [str(BINARY), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=60,
        preexec_fn=preexec_fn,
    )


@pytest.mark.parametrize("args", [["--interval-seconds", "0"], ["--once", "-i", "0"]])
def test_zero_interval_is_refused_before_anything_is_read(workdir, args):
    result = run(*args, "--config", "missing.md", "--state", "state.json")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == "Error: --interval-seconds must be greater than zero\n"
    assert list(workdir.iterdir()) == []


# Options with which every cycle would fail: refused, as a usage error, by a
# run and by --check alike, before anything is read.
BLINDING_OPTIONS = {
    "zero time limit": (["--timeout-seconds", "0"],
                        "--timeout-seconds: '0' is not a decimal number from 1 to "
                        "18446744073709551615"),
    "reference of another scheme": (["--reference-url", "htp://example.com/"],
                                    "--reference-url: htp://example.com/ cannot be requested: "
                                    "only http and https URLs can be checked"),
    "heartbeat that is no URL": (["--heartbeat-url", "not a url"],
                                 "--heartbeat-url: [redacted] cannot be requested: it is not an "
                                 "absolute http or https URL"),
}


@pytest.mark.parametrize("mode", [["--once"], ["--check"], []])
@pytest.mark.parametrize("args, message", BLINDING_OPTIONS.values(), ids=BLINDING_OPTIONS.keys())
def test_an_option_that_fails_every_cycle_is_a_usage_error(workdir, mode, args, message):
    result = run(*mode, *args, "--config", "missing.md", "--state", "state.json")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == (f"error: {message}\n\nUsage: {BINARY} [OPTIONS]\n\n"
                             "For more information, try '--help'.\n")
    assert list(workdir.iterdir()) == []


def test_help_goes_to_stdout(workdir):
    result = run("--help")
    assert result.returncode == 0
    assert result.stderr == ""
    assert result.stdout.startswith("Small siteward with SMTP down alerts\n\nUsage: ")
    for text in ["[default: urls.md]", "[default: 300]", "[default: 10]", "[default: 2]",
                 "[default: .monitor-state.json]", "Run one check cycle and exit"]:
        assert text in result.stdout


def test_version_goes_to_stdout(workdir):
    result = run("--version")
    assert (result.returncode, result.stdout, result.stderr) == (0, "siteward 0.1.0\n", "")


def test_usage_error_exits_with_status_2(workdir):
    result = run("--once", "--once")
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr == (
        "error: the argument '--once' cannot be used multiple times\n\n"
        f"Usage: {BINARY} [OPTIONS]\n\n"
        "For more information, try '--help'.\n"
    )


@pytest.mark.parametrize("args, message", [
    (["--cert-warn-days", "-1"], "--cert-warn-days: '-1' is not a decimal number from 0 to 3650"),
    (["--retries", "-3"], "--retries: '-3' is not a decimal number from 0 to 255"),
])
def test_a_negative_number_is_refused_with_the_range(workdir, args, message):
    result = run("--once", *args)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith(f"error: {message}\n\nUsage: ")


def sanitized():
    """Whether the binary carries the sanitizer runtimes, which need descriptors of their own."""
    libraries = subprocess.run(["ldd", str(BINARY)], capture_output=True, text=True).stdout
    return "libasan" in libraries or "libubsan" in libraries


@pytest.mark.skipif(sanitized(), reason="the sanitizer runtimes need more descriptors")
def test_runtime_that_cannot_start_exits_with_101(workdir):
    def few_descriptors():
        # Enough to load the program, too few for the runtime's drivers.
        resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

    result = run("--version", preexec_fn=few_descriptors)
    assert result.returncode == 101
    assert result.stderr.startswith("Error: Failed building the Runtime\n\nCaused by:\n    ")
    assert "Too many open files" in result.stderr


def test_malformed_env_in_parent_is_applied_up_to_the_bad_line(workdir):
    (workdir / ".env").write_text("SITEWARD_LOG=curl=loud\nthis line is wrong\nNO_COLOR=1\n")
    (workdir / "sub").mkdir()
    result = run("--version", cwd=workdir / "sub")
    assert result.returncode == 0
    assert result.stdout == "siteward 0.1.0\n"
    # The filter variable came from the file; nothing else was said about it.
    assert result.stderr == BAD_LEVEL


def test_lines_after_the_bad_line_are_not_loaded(workdir):
    (workdir / ".env").write_text("A=1\nthis line is wrong\nSITEWARD_LOG=curl=loud\n")
    result = run("--version")
    assert (result.returncode, result.stderr) == (0, "")


def test_variable_already_set_wins_over_env_file(workdir, monkeypatch):
    (workdir / ".env").write_text("SITEWARD_LOG=curl=loud\n")
    monkeypatch.setenv("SITEWARD_LOG", "curl=debug")
    result = run("--version")
    assert (result.returncode, result.stderr) == (0, "")
