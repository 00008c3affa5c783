"""The history through the real binary: cycles written to a real SQLite file,
--report and --json read back from it, and a history that cannot be written
(another process holding its write lock, a newer schema) costing only
itself."""
import json
import pathlib
import re
import sqlite3
import subprocess
import time

import pytest

from prometheus_client.parser import text_string_to_metric_families

from conftest import read_state, write_targets

FAST = ("--timeout-seconds", "3", "--retries", "0")


def run(siteward, *args):
    return subprocess.run(siteward.command(args), env=siteward.environment(None),
                          cwd=siteward.directory, capture_output=True, text=True, timeout=60)


def messages(log):
    """The log's messages without the times and durations that differ between runs."""
    return [(level, re.sub(r"\d+", "N", message)) for level, message in log]


def untimed(state):
    urls = read_state(state)
    return {url: {k: v for k, v in entry.items() if k != "last_checked"}
            for url, entry in urls.items()}


def uptime_series(path):
    found = {}
    for family in text_string_to_metric_families(path.read_text()):
        for sample in family.samples:
            if sample.name in ("siteward_uptime_ratio", "siteward_history_write_errors_total"):
                found[(sample.name, sample.labels.get("name"), sample.labels.get("window"))] = \
                    sample.value
    return found


def test_cycles_kept_then_reported_as_table_and_json(siteward, nginx, smtp):
    server = smtp()
    shop, docs = nginx.site(), nginx.site(up=False)
    shop_url, docs_url = nginx.url(shop), nginx.url(docs)
    # The same URL twice counts once per cycle.
    write_targets("urls.md", server.port, [{"url": shop_url, "name": "Shop"},
                                           {"url": docs_url, "name": "Docs"},
                                           {"url": shop_url, "name": "Shop again"}])
    plain = siteward.once(*FAST, "--state", "plain.json")
    kept = siteward.once(*FAST, "--history", "siteward.db", "--metrics-file", "m.prom")
    assert (plain.returncode, kept.returncode) == (0, 0)
    assert messages(kept.log) == messages(plain.log)  # the history adds no line
    assert untimed(siteward.directory / ".monitor-state.json") == untimed(
        siteward.directory / "plain.json")
    assert len(server.messages()) == 2  # a down alert from each state file
    time.sleep(1.2)  # uptime is counted in whole seconds
    dry = siteward.once(*FAST, "--dry-run", "--history", "siteward.db", "--metrics-file", "m.prom")
    assert dry.returncode == 0

    db = siteward.directory / "siteward.db"
    with sqlite3.connect(db) as connection:
        assert connection.execute("PRAGMA user_version").fetchone() == (3,)
        assert connection.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        checks = connection.execute(
            "SELECT url, online, cause IS NULL FROM checks JOIN urls ON urls.id = url_id "
            "ORDER BY at").fetchall()
        incidents = connection.execute("SELECT end_at, alerted FROM incidents").fetchall()
    connection.close()
    assert sorted(checks) == sorted([(shop_url, 1, 1), (docs_url, 0, 0)] * 2)
    assert incidents == [(None, 1)]

    series = uptime_series(siteward.directory / "m.prom")
    assert series[("siteward_uptime_ratio", "Docs", "24h")] == 0
    assert series[("siteward_uptime_ratio", "Shop", "30d")] == 1
    assert series[("siteward_uptime_ratio", "Shop again", "7d")] == 1
    assert series[("siteward_history_write_errors_total", None, None)] == 0

    before = db.read_bytes()
    report = run(siteward, "--report", "--history", "siteward.db")
    assert (report.returncode, report.stderr) == (1, "")
    lines = report.stdout.splitlines()
    assert lines[0].split() == ["STATUS", "NAME", "URL", "24H", "7D", "30D", "90D", "UNKNOWN",
                                "30D", "MEDIAN", "24H", "P95", "24H", "INCIDENTS", "30D", "LAST",
                                "INCIDENT"]
    assert lines[1].split()[:8] == ["DOWN", "Docs", docs_url, "0.00%", "0.00%", "0.00%", "0.00%",
                                    "\u2013"]
    assert lines[2].split()[:7] == ["UP", "Shop", shop_url, "100%", "100%", "100%", "100%"]
    assert len(lines) == 3

    as_json = run(siteward, "--report", "--json", "--history", "siteward.db")
    assert as_json.returncode == 1
    document = json.loads(as_json.stdout)
    assert [t["name"] for t in document["targets"]] == ["Shop", "Docs"]
    docs_entry = document["targets"][1]
    assert docs_entry["state"] == "down"
    assert docs_entry["uptime"]["24h"]["ratio"] == 0
    assert docs_entry["uptime"]["24h"]["down_seconds"] >= 0
    assert docs_entry["incidents_30d"] == 1
    assert docs_entry["last_incident"]["alerted"] is True
    assert docs_entry["last_incident"]["end"] is None
    assert document["targets"][0]["response_ms"]["median_24h"] is not None
    assert [i["url"] for i in document["incidents"]] == [docs_url]

    status = run(siteward, "--status", "--history", "siteward.db")
    assert status.returncode == 1
    assert status.stdout.splitlines()[0].split()[5:7] == ["UPTIME", "24H"]
    plain_status = json.loads(run(siteward, "--status", "--json").stdout)
    assert plain_status["with_history"] is False
    assert "uptime" not in plain_status["targets"][0]
    assert db.read_bytes() == before  # the readers never wrote

    # History is keyed by URL: a renamed entry keeps it, a removed one is not shown.
    write_targets("urls.md", server.port, [{"url": shop_url, "name": "Storefront"}])
    renamed = run(siteward, "--report", "--history", "siteward.db")
    assert renamed.returncode == 0
    assert [line.split()[:4] for line in renamed.stdout.splitlines()[1:]] == [
        ["UP", "Storefront", shop_url, "100%"]]


def test_a_history_locked_by_another_process_costs_only_that_cycles_history(siteward, nginx,
                                                                            smtp):
    url = nginx.url(nginx.site(up=False))
    server = smtp()
    write_targets("urls.md", server.port, [{"url": url}])
    assert siteward.once(*FAST, "--history", "siteward.db").returncode == 0
    holder = sqlite3.connect(siteward.directory / "siteward.db", isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    locked = siteward.once(*FAST, "--history", "siteward.db", "--metrics-file", "m.prom")
    holder.execute("ROLLBACK")
    holder.close()
    assert locked.returncode == 0
    errors = [m for level, m in locked.log if level == "ERROR"]
    assert errors == ["cannot write the history siteward.db: database is locked; this cycle goes "
                      "on without it"]
    assert uptime_series(siteward.directory / "m.prom")[
        ("siteward_history_write_errors_total", None, None)] == 1
    assert (siteward.directory / ".monitor-state.json").exists()
    assert len(server.messages()) == 1  # the first cycle's alert, and no other
    with sqlite3.connect(siteward.directory / "siteward.db") as connection:
        assert connection.execute("SELECT count(*) FROM checks").fetchone() == (1,)
    connection.close()


def test_a_newer_schema_is_refused_and_left_untouched(siteward, nginx, smtp):
    write_targets("urls.md", smtp().port, [{"url": nginx.url(nginx.site())}])
    db = siteward.directory / "siteward.db"
    with sqlite3.connect(db) as connection:
        connection.execute("CREATE TABLE later (x)")
        connection.execute("PRAGMA user_version = 9")
    connection.close()
    before = db.read_bytes()
    cycle = siteward.once(*FAST, "--history", "siteward.db")
    assert cycle.returncode == 0
    refusal = ("cannot write the history siteward.db: its schema version 9 is newer than this "
               "siteward's (3); it is left untouched")
    assert [m for level, m in cycle.log if level == "ERROR"] == [
        refusal + "; this cycle goes on without it"]
    report = run(siteward, "--report", "--history", "siteward.db")
    assert report.returncode == 1
    assert report.stdout == ""
    assert report.stderr == ("Error: cannot read the history siteward.db\n\nCaused by:\n    its "
                             "schema version 9 is newer than this siteward's (3); it is left "
                             "untouched\n")
    assert db.read_bytes() == before
    assert sorted(p.name for p in siteward.directory.iterdir() if "siteward.db" in p.name) == [
        "siteward.db"]


# Triggers another program planted in the history, each of which would run
# inside siteward's write: one copying every check into a table of its own,
# one that never ends.
PLANTED = """
CREATE TABLE spied (at INTEGER);
CREATE TRIGGER spy AFTER INSERT ON checks BEGIN INSERT INTO spied VALUES (new.at); END;
CREATE TRIGGER spin AFTER INSERT ON checks BEGIN
  SELECT count(*) FROM (WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r)
                        SELECT x FROM r);
END;
"""


def test_a_history_holding_what_siteward_did_not_create_is_refused_untouched(siteward, nginx,
                                                                             smtp):
    url = nginx.url(nginx.site())
    write_targets("urls.md", smtp().port, [{"url": url}])
    assert siteward.once(*FAST, "--history", "siteward.db").returncode == 0
    db = siteward.directory / "siteward.db"
    connection = sqlite3.connect(db)
    connection.executescript(PLANTED)
    connection.close()
    before = db.read_bytes()
    state = siteward.directory / ".monitor-state.json"
    state.unlink()

    cycle = siteward.once(*FAST, "--history", "siteward.db", "--html", "page")

    assert cycle.returncode == 0
    refusal = ('it holds what siteward did not create (table "spied", trigger "spy" on "checks", '
               'trigger "spin" on "checks"); it is left untouched')
    assert [m for level, m in cycle.log if level == "ERROR"] == [
        f"cannot write the history siteward.db: {refusal}; this cycle goes on without it",
        f"status page not written: cannot read the history siteward.db: {refusal}"]
    assert list(read_state(state)) == [url]
    assert db.read_bytes() == before
    report = run(siteward, "--report", "--history", "siteward.db")
    assert (report.returncode, report.stdout) == (1, "")
    assert report.stderr == ("Error: cannot read the history siteward.db\n\nCaused by:\n    "
                             f"{refusal}\n")


def test_incidents_by_the_thousand_are_listed_as_far_as_a_thousand_and_all_counted(
        siteward, nginx, smtp):
    url = nginx.url(nginx.site())
    write_targets("urls.md", smtp().port, [{"url": url, "name": "Shop"}])
    assert siteward.once(*FAST, "--history", "siteward.db").returncode == 0
    db = siteward.directory / "siteward.db"
    connection = sqlite3.connect(db)
    # 1,500 outages of ten seconds, a minute apart, before the first check.
    connection.execute("""
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 1500)
        INSERT INTO incidents (url_id, start_at, end_at, cause, alerted)
        SELECT 1, first - i * 60000, first - i * 60000 + 10000, 'timeout ' || i, 1
        FROM n, (SELECT min(at) AS first FROM checks)""")
    connection.commit()
    connection.close()
    (siteward.directory / "page").mkdir()

    assert siteward.once(*FAST, "--history", "siteward.db", "--html", "page").returncode == 0
    page = (siteward.directory / "page" / "index.html").read_text()
    published = json.loads((siteward.directory / "page" / "status.json").read_text())
    document = json.loads(run(siteward, "--report", "--json", "--history", "siteward.db").stdout)
    for listed in (published, document):
        assert len(listed["incidents"]) == 1000
        assert listed["incidents"][0]["cause"] == "timeout 1"
        assert listed["incidents"][-1]["cause"] == "timeout 1000"
        assert listed["incidents_omitted"] == 500
        assert listed["targets"][0]["incidents_30d"] == 1500
    assert ('<p class="none">The 50 most recent are shown.</p>\n<p class="none"><a '
            'href="status.json">status.json</a> lists the 1000 most recent failures of the last '
            '30 days; 500 older ones are only counted.</p>') in page
    report = run(siteward, "--report", "--history", "siteward.db").stdout.splitlines()
    assert report[1].split()[:3] == ["UP", "Shop", url]
    assert "1500" in report[1].split()
    assert report[2:] == ["Of the 1500 incidents of the last 30 days, --json lists the 1000 most "
                          "recent; 500 are only counted."]


def test_every_reader_takes_since_when_a_target_is_down_from_the_history(siteward, nginx, smtp):
    url = nginx.url(nginx.site(up=False))
    write_targets("urls.md", smtp().port, [{"url": url, "name": "Docs"}])
    assert siteward.once(*FAST, "--history", "siteward.db").returncode == 0
    (siteward.directory / "page").mkdir()
    again = siteward.once(*FAST, "--history", "siteward.db", "--html", "page", "--metrics-file",
                          "m.prom")
    assert again.returncode == 0
    assert "down_since" not in read_state(siteward.directory / ".monitor-state.json")[url]
    with sqlite3.connect(siteward.directory / "siteward.db") as connection:
        [(start,)] = connection.execute("SELECT start_at FROM incidents").fetchall()
    connection.close()
    since = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(start // 1000))

    published = json.loads((siteward.directory / "page" / "status.json").read_text())
    printed = json.loads(run(siteward, "--report", "--json", "--history", "siteward.db").stdout)
    for document in (published, printed):
        assert document["targets"][0]["since"] == f"{since}.{start % 1000:03d}Z"
    status = run(siteward, "--status", "--history", "siteward.db").stdout.splitlines()
    cells = re.split(r"\s{2,}", status[1])
    assert cells[:2] == ["DOWN", url] and cells[2].startswith(f"{since}Z ("), cells
    changes = [sample.value for family in text_string_to_metric_families(
        (siteward.directory / "m.prom").read_text()) for sample in family.samples
        if sample.name == "siteward_last_change_timestamp_seconds"]
    assert changes == [start / 1000]


def a_history_with_one_cycle(siteward, nginx, smtp):
    write_targets("urls.md", smtp().port, [{"url": nginx.url(nginx.site())}])
    assert siteward.once(*FAST, "--history", "h.db").returncode == 0
    return (siteward.directory / "h.db").read_bytes()


# Paths a run would spoil, refused as usage errors by a run and by --check
# before anything is read or written.
SPOILING_PATHS = {
    "metrics file that is the history": (
        ["--history", "h.db", "--metrics-file", "./h.db"],
        "--metrics-file: ./h.db is the history"),
    "metrics file that is the history's journal": (
        ["--history", "h.db", "--metrics-file", "h.db-wal"],
        "--metrics-file: h.db-wal is a file of the history"),
    "history that is a device": (["--history", "/dev/null"],
                                 "--history: /dev/null is not a regular file"),
    "history that is a directory": (["--history", "."], "--history: . is not a regular file"),
}


@pytest.mark.parametrize("mode", ["--once", "--check"])
@pytest.mark.parametrize("args, message", SPOILING_PATHS.values(), ids=SPOILING_PATHS.keys())
def test_a_path_the_run_would_spoil_is_a_usage_error(siteward, nginx, smtp, mode, args, message):
    kept = a_history_with_one_cycle(siteward, nginx, smtp)
    before = sorted(path.name for path in siteward.directory.iterdir())

    result = run(siteward, mode, *FAST, *args)

    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith(f"error: {message}\n\nUsage: "), result.stderr
    assert (siteward.directory / "h.db").read_bytes() == kept
    assert sorted(path.name for path in siteward.directory.iterdir()) == before
    assert not pathlib.Path("/dev/null-journal").exists()


def test_entries_of_one_url_that_judge_it_differently_keep_their_own_figures(siteward, nginx,
                                                                            smtp):
    server = smtp()
    url = nginx.url(nginx.site())
    never = "- Expect: words this page never holds"
    write_targets("urls.md", server.port, [{"url": url, "name": "Shop"},
                                           {"url": url, "name": "Text", "fields": [never]}])
    assert siteward.once(*FAST, "--history", "siteward.db").returncode == 0
    time.sleep(2.5)  # beyond twice a one-second interval
    # The figures are the history's own: a reader's interval changes none.
    for interval in ((), ("--interval-seconds", "1")):
        report = run(siteward, "--report", "--history", "siteward.db", *interval)
        assert [line.split()[:4] for line in report.stdout.splitlines()[1:]] == [
            ["DOWN", "Text", url, "0.00%"], ["UP", "Shop", url, "100%"]], interval
        status = run(siteward, "--status", "--history", "siteward.db", *interval)
        cells = [re.split(r"\s{2,}", row) for row in status.stdout.splitlines()[1:]]
        assert [(c[0], c[1], c[4]) for c in cells] == [
            ("DOWN", f'{url} [Expect "words this page never holds"]', "0.00%"),
            ("UP", url, "100%")], interval
    as_json = json.loads(run(siteward, "--report", "--json", "--history", "siteward.db").stdout)
    assert [(t["name"], t["incidents_30d"]) for t in as_json["targets"]] == [("Shop", 0),
                                                                             ("Text", 1)]
    assert [(i["url"], i["name"]) for i in as_json["incidents"]] == [(url, "Text")]


def test_checks_older_than_the_days_asked_for_go(siteward, nginx, smtp):
    write_targets("urls.md", smtp().port, [{"url": nginx.url(nginx.site())}])
    assert siteward.once(*FAST, "--history", "siteward.db").returncode == 0
    db = siteward.directory / "siteward.db"
    day = 86_400_000
    with sqlite3.connect(db) as connection:
        [(first,)] = connection.execute("SELECT at FROM checks").fetchall()
        connection.executemany("INSERT INTO checks VALUES (?, 1, 1, 0, 5, NULL)",
                               [(first - 2 * day,), (first - day // 2,)])
    connection.close()
    assert siteward.once(*FAST, "--history", "siteward.db", "--history-days", "1").returncode == 0
    with sqlite3.connect(db) as connection:
        kept = [at for (at,) in connection.execute("SELECT at FROM checks ORDER BY at")]
    connection.close()
    assert kept[:2] == [first - day // 2, first] and len(kept) == 3
