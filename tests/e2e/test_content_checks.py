"""Checks beyond the status code, through the real binary: a target with
Expect or Expect not is fetched with one GET (never a HEAD), compressed where
the server offers it, and judged by at most 1 MiB of its decoded body; a
Status list replaces the 200 to 399 rule; targets without these fields send
the same requests as ever; and two entries of one URL that judge it
differently keep a record each."""
import json
import subprocess
import time
import urllib.parse

from conftest import WAIT_SECONDS, free_port, read_state, unique, write_targets

FAST = ("--timeout-seconds", "5", "--retries", "0")
OK = "GET returned HTTP 200 OK"


def quoted(text):
    return urllib.parse.quote(text, safe="|")


def scripted_rows(scripted_http):
    """(url, fields, level, detail, (HEAD, GET) requests or None) per target."""
    def text(code, body, name="text"):
        return scripted_http.url(f"/text/{code}/{unique(name)}?{quoted(body)}")

    return [
        (text(200, "<h1>Welcome home</h1>"), ["- Expect: Welcome home"], "INFO", OK, (0, 1)),
        (text(200, "<h1>Wel|come home</h1>"), ["Expect: Welcome home"], "INFO", OK, (0, 1)),
        (text(200, "<h1>Error</h1>"), ["Expect: Welcome home"], "WARN",
         OK + "; expected text not found", (0, 1)),
        (scripted_http.url(f"/filler/1024/{unique('beyond')}?Welcome"), ["Expect: Welcome"],
         "WARN", OK + "; expected text not found within the first 1 MiB", (0, 1)),
        (scripted_http.url(f"/gzip/256/{unique('gzip')}?Welcome"), ["Expect: Welcome"],
         "INFO", OK, (0, 1)),
        (text(200, "Down for maintenance"), ["EXPECT NOT: maintenance"], "WARN",
         OK + "; unexpected text found", (0, 1)),
        (text(200, "Open"), ["Expect not: maintenance"], "INFO", OK, (0, 1)),
        (text(503, "Welcome"), ["Expect: Welcome"], "WARN",
         "GET returned HTTP 503 Service Unavailable", (0, 1)),
        (scripted_http.url(f"/status/500/{unique('failing')}"), ["Status: 500"], "INFO",
         "HEAD returned HTTP 500 Internal Server Error", (1, 0)),
        (scripted_http.url(f"/status/401/{unique('protected')}"), ["- status: 200-299, 401"],
         "INFO", "HEAD returned HTTP 401 Unauthorized", (1, 0)),
        (scripted_http.url(f"/status/200/{unique('unlisted')}"), ["Status: 401"], "WARN",
         "HEAD returned HTTP 200 OK", (1, 0)),
        (scripted_http.url("/redirect/3"), ["Expect: end of the redirect chain"], "INFO", OK,
         None),
        # Without the fields: the requests and the words of every cycle so far.
        (scripted_http.url(f"/status/200/{unique('plain')}"), [], "INFO",
         "HEAD returned HTTP 200 OK", (1, 0)),
        (scripted_http.url(f"/split/405/200/{unique('plain')}"), [], "INFO",
         "GET after HEAD not allowed returned HTTP 200 OK", (1, 1)),
    ]


def nginx_rows(nginx):
    small, large = unique("/page"), unique("/big")
    (nginx.www / small.lstrip("/")).write_text("<p>" + "All systems go. " * 200 + "</p>\n")
    (nginx.www / large.lstrip("/")).write_text("filler " * 300_000 + "Welcome\n")
    return [
        (nginx.url(small), ["Expect: All systems go."], "INFO", OK, None),
        (nginx.url(large), ["Expect: Welcome"], "WARN",
         OK + "; expected text not found within the first 1 MiB", None),
        (nginx.url(unique("/missing")), ["Expect: Welcome"], "WARN",
         "GET returned HTTP 404 Not Found", None),
    ]


def gzip_ratios(nginx, uri):
    deadline = time.monotonic() + WAIT_SECONDS
    while not (found := nginx.gzip_log(uri)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return found


def test_each_target_is_judged_by_its_own_fields(siteward, scripted_http, nginx):
    rows = scripted_rows(scripted_http) + nginx_rows(nginx)
    write_targets("urls.md", free_port(),
                  [{"url": url, "fields": fields} for url, fields, *_ in rows])

    result = siteward.once(*FAST, "--dry-run")

    expected = []
    for url, _, level, detail, _ in rows:
        if level == "INFO":
            expected.append(("INFO", f"UP   {url} ({detail})"))
        else:
            expected += [("WARN", f"DOWN {url} ({detail})"),
                         ("WARN", f"dry run: would send down alert for {url}")]
    assert (result.returncode, result.stderr) == (0, "")
    assert result.log == expected
    for url, fields, _, _, hits in rows:
        if hits is not None:
            path = urllib.parse.urlsplit(url).path
            assert scripted_http.hits(path) == hits, url
            # Only a target whose body is read asks for compression.
            asked = scripted_http.accept_encoding(path)
            reads_body = any("expect" in field.lower() for field in fields)
            assert ("gzip" in asked) == reads_body and (asked == "none") != reads_body, url
    # nginx compressed the page, so the text was found in the decoded body.
    small = urllib.parse.urlsplit(rows[-3][0]).path
    (method, status, ratio), = gzip_ratios(nginx, small)
    assert (method, status) == ("GET", "200") and float(ratio) > 1, ratio


def test_one_url_in_two_entries_keeps_a_record_per_check(siteward, scripted_http):
    url = scripted_http.url(f"/text/200/{unique('twice')}?{quoted('Welcome home')}")
    write_targets("urls.md", free_port(), [
        {"url": url, "name": "Home", "fields": ["Expect: Welcome"]},
        {"url": url, "name": "Home page text", "fields": ["Expect: Goodbye"]},
        {"url": url, "name": "Plain"},
    ])

    first = siteward.once(*FAST, "--dry-run")
    second = siteward.once(*FAST, "--dry-run")

    missing = f"DOWN {url} ({OK}; expected text not found)"
    assert first.log == [("INFO", f"UP   {url} ({OK})"),
                         ("WARN", missing),
                         ("WARN", f"dry run: would send down alert for {url}"),
                         ("INFO", f"UP   {url} (GET after HEAD not allowed returned HTTP 200 OK)")]
    # The second cycle finds each entry as its own record left it: no mail.
    assert [line for line in second.log if "would send" in line[1]] == []
    state = read_state(".monitor-state.json")
    assert {key: entry["online"] for key, entry in state.items()} == {
        f'{url} [Expect "Welcome"]': True,
        f'{url} [Expect "Goodbye"]': False,
        url: True,
    }
    # The readers find each entry's record under its check too.
    status = subprocess.run(siteward.command(["--status", "--json"]),
                            env=siteward.environment(None), cwd=siteward.directory,
                            capture_output=True, text=True, timeout=60)
    assert status.returncode == 1, status.stderr
    assert [(t["name"], t["state"]) for t in json.loads(status.stdout)["targets"]] == [
        ("Home", "up"), ("Home page text", "down"), ("Plain", "up")]
