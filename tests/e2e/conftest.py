"""Shared fixtures for the end-to-end tests: the binary and a clean work folder."""
import os
import pathlib

import pytest

BINARY = pathlib.Path(os.environ.get("SITEWARD_BINARY", "build/siteward")).resolve()


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty working directory, with no SMTP_* or siteward variables inherited."""
    for name in list(os.environ):
        if name.startswith("SMTP_") or name.startswith("SITEWARD_LOG") or name == "NO_COLOR":
            monkeypatch.delenv(name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def pytest_sessionfinish(session, exitstatus):
    """A run that collected no test at all (no end-to-end test exists yet) is not a failure."""
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.OK
