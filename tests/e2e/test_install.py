"""The install and cron steps as the README and the manual page give them,
through `cmake --install` of the build that made the binary under test: a
stripped program, a unit that names it, and the cron line run with cron's own
bare environment."""
import fcntl
import pathlib
import re
import subprocess

import pytest

from conftest import BINARY, write_targets

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
INSTALLED = "/usr/local/bin/siteward"
WORK_DIR = "/var/lib/siteward"
# What cron gives a job on Debian.
CRON_ENV = ["env", "-i", "HOME=/root", "LOGNAME=root", "SHELL=/bin/sh", "PATH=/usr/bin:/bin"]


def readme_cron_line():
    text = (ROOT / "README.md").read_text()
    block = text[text.index("## Running it"):]
    block = block[block.index("```cron\n") + len("```cron\n"):]
    return block[:block.index("```")].strip()


def man_cron_line():
    text = (ROOT / "doc" / "siteward.1").read_text()
    [line] = [line for line in text.splitlines() if line.startswith("*/5 ")]
    return line.replace("\\-", "-")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """The build of the binary under test, installed under a fresh prefix."""
    directory = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(BINARY.parent), "--prefix", str(directory)],
                   check=True, capture_output=True, text=True)
    return directory


def sections(program):
    headers = subprocess.run(["readelf", "-S", "-W", str(program)], check=True,
                             capture_output=True, text=True).stdout
    return set(re.findall(r"\] (\.\S+)", headers))


def test_the_installed_program_is_stripped_and_runs(prefix):
    program = prefix / "bin" / "siteward"
    assert ".debug_info" in sections(BINARY), "the build itself keeps its debug information"
    assert not any(name.startswith(".debug") for name in sections(program))
    assert program.stat().st_size < BINARY.stat().st_size // 2
    version = subprocess.run([str(program), "--version"], capture_output=True, text=True)
    assert (version.returncode, version.stdout) == (0, "siteward 0.1.0\n")


def test_the_unit_names_the_program_where_it_was_installed(prefix):
    unit = (prefix / "lib" / "systemd" / "system" / "siteward.service").read_text()
    [exec_start] = [line for line in unit.splitlines() if line.startswith("ExecStart=")]
    assert exec_start.startswith(f"ExecStart={prefix}/bin/siteward ")
    template = (ROOT / "contrib" / "siteward.service.in").read_text()
    assert unit == template.replace("@SITEWARD_PROGRAM@", f"{prefix}/bin/siteward")


def test_the_cron_line_runs_with_crons_environment(prefix, tmp_path, nginx, smtp):
    line = readme_cron_line()
    assert man_cron_line() == line, "the README and the manual page give one cron line"
    command = line.split(" ", 5)[5]
    assert INSTALLED in command and f"cd {WORK_DIR} " in command
    lock = re.search(r"flock -n (\S+) ", command)[1]
    work = tmp_path / "work"
    work.mkdir()
    url = nginx.url(nginx.site())
    write_targets(work / "urls.md", smtp().port, [{"url": url}])
    # The paths of this machine's install replaced, the rest run as written.
    here = command.replace(INSTALLED, str(prefix / "bin" / "siteward")).replace(
        f"cd {WORK_DIR} ", f"cd {work} ")

    ran = subprocess.run([*CRON_ENV, "/bin/sh", "-c", here], capture_output=True, text=True,
                         timeout=120)

    assert (ran.returncode, ran.stdout, ran.stderr) == (0, "", "")
    log = (work / "siteward.log").read_text()
    assert f" INFO siteward: UP   {url} (HEAD returned HTTP 200 OK)\n" in log
    assert "\x1b" not in log
    # A run that finds the lock taken does nothing.
    with open(work / lock, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        skipped = subprocess.run([*CRON_ENV, "/bin/sh", "-c", here], capture_output=True,
                                 text=True, timeout=120)
    assert skipped.returncode == 1
    assert (work / "siteward.log").read_text() == log
