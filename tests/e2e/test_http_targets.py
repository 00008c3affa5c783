"""HTTP targets as proxies, odd servers and hostile text present them, through
the real binary: the site behind a proxy is judged, never the tunnel; only
redirect statuses are followed; a URL with a control character is refused
whole; hostile characters reach the log escaped but the state file and the
mail as data; curl's debug lines show no URL's password; and each failed
request's underlying cause is logged under the DOWN line."""
import re
import urllib.parse

import pytest

from conftest import body_text, free_port, read_state, unique, write_targets

FAST = ("--timeout-seconds", "1", "--retries", "0")


def both_failed(url, kind="error sending request"):
    text = f"{kind} for url ({url})"
    return f"GET request failed after HEAD request failed: {text}: {text}"


def matches(log, expected):
    """Whether (level, message) pairs match, the messages as regular expressions."""
    return len(log) == len(expected) and all(
        level == want_level and re.fullmatch(pattern, message)
        for (level, message), (want_level, pattern) in zip(log, expected))


def cause_line(head, get=None):
    """The pattern of the line under a DOWN line: each failed request's cause."""
    causes = [f"HEAD: {head}"] + ([f"GET: {get if get is not None else head}"]
                                  if get != "" else [])
    return ("WARN", "  " + "; ".join(causes))


# ---------------------------------------------------------------- through a proxy

PROXY_VARIABLES = ["HTTPS_PROXY", "https_proxy", "ALL_PROXY"]


@pytest.mark.parametrize("variable", PROXY_VARIABLES)
def test_https_through_a_proxy_judges_the_site_not_the_tunnel(siteward, nginx, scripted_https,
                                                              connect_proxy, variable):
    untrusted = f"https://127.0.0.1:{nginx.untrusted_port}{nginx.site()}"
    unavailable = scripted_https.url(f"/status/503/{unique('proxied')}")
    hanging = scripted_https.url(f"/slow/30/{unique('proxied')}")
    get_fails = scripted_https.url(f"/split/405/500/{unique('proxied')}")
    fine = f"https://127.0.0.1:{nginx.trusted_port}{nginx.site()}"
    urls = [untrusted, unavailable, hanging, get_fails, fine]
    write_targets("urls.md", free_port(), [{"url": url} for url in urls])

    result = siteward.once(*FAST, "--dry-run", env={variable: connect_proxy.url})

    would_send = [("WARN", re.escape(f"dry run: would send down alert for {url}"))
                  for url in urls]
    certificate = "SSL certificate problem: unable to get local issuer certificate"
    timed_out = r"Operation timed out after \d+ milliseconds with 0 bytes received"
    assert (result.returncode, result.stderr) == (0, "")
    assert matches(result.log, [
        ("WARN", re.escape(f"DOWN {untrusted} ({both_failed(untrusted)})")),
        cause_line(re.escape(certificate)),
        would_send[0],
        ("WARN", re.escape(f"DOWN {unavailable} (HEAD returned HTTP 503 Service Unavailable)")),
        would_send[1],
        ("WARN", re.escape(f"DOWN {hanging} ({both_failed(hanging)})")),
        cause_line(timed_out),
        would_send[2],
        ("WARN", re.escape(f"DOWN {get_fails} "
                           "(GET after HEAD not allowed returned HTTP 500 Internal Server Error)")),
        would_send[3],
        ("INFO", re.escape(f"UP   {fine} (HEAD returned HTTP 200 OK)")),
    ]), result.log
    tunnels = set(connect_proxy.tunnels())
    assert tunnels == {f"CONNECT 127.0.0.1:{port}" for port in
                       (nginx.untrusted_port, scripted_https.port, nginx.trusted_port)}
    assert scripted_https.hits(urllib.parse.urlsplit(get_fails).path) == (1, 1)


# ---------------------------------------------------------------- redirects

REDIRECTS = [301, 302, 303, 307, 308]
NOT_REDIRECTS = {300: "Multiple Choices", 304: "Not Modified", 305: "Use Proxy",
                 306: "<unknown status code>", 399: "<unknown status code>"}


def test_only_redirect_statuses_are_followed(siteward, scripted_http):
    codes = sorted(REDIRECTS + list(NOT_REDIRECTS))
    urls = {code: scripted_http.url(f"/moved/{code}") for code in codes}
    write_targets("urls.md", free_port(), [{"url": url} for url in urls.values()])

    result = siteward.once(*FAST, "--dry-run")

    expected = []
    for code, url in urls.items():
        if code in REDIRECTS:
            expected += [("WARN", f"DOWN {url} (HEAD returned HTTP 404 Not Found)"),
                         ("WARN", f"dry run: would send down alert for {url}")]
        else:
            expected.append(("INFO", f"UP   {url} (HEAD returned HTTP {code} "
                                     f"{NOT_REDIRECTS[code]})"))
    assert result.log == expected


# ---------------------------------------------------------------- odd URL text

def test_url_with_a_control_character_is_refused_whole(siteward, smtp, scripted_http):
    server = smtp()
    path = f"/status/200/{unique('nul')}"
    urls = [scripted_http.url(path) + "\0/../../404", scripted_http.url(path) + "\x7f"]
    write_targets("urls.md", server.port, [{"url": url} for url in urls])

    result = siteward.once(*FAST)

    builder = "URL using bad/illegal format or missing URL"
    detail = "GET request failed after HEAD request failed: builder error: builder error"
    expected = []
    for url in urls:
        shown = url.replace("\0", "?").replace("\x7f", "?")
        expected += [("WARN", f"DOWN {shown} ({detail})"),
                     ("WARN", f"  HEAD: {builder}; GET: {builder}"),
                     ("WARN", f"sent down alert for {shown}")]
    assert result.log == expected
    assert scripted_http.hits(path) == (0, 0), "no request for a cut URL"
    state = read_state(siteward.directory / ".monitor-state.json")
    assert sorted(state) == sorted(urls), "the state keys keep the whole text"


def test_hostile_characters_are_escaped_in_the_log_but_kept_as_data(siteward, smtp,
                                                                     scripted_http):
    server = smtp()
    host = "evil\u202egnp.invalid"
    redirected = scripted_http.url(f"/redirect-to?{urllib.parse.quote(f'http://{host}/')}")
    c1 = scripted_http.url("/status/200/\u009b31m")
    write_targets("urls.md", server.port, [{"url": redirected}, {"url": c1}])

    result = siteward.once(*FAST)

    details = {redirected: both_failed(f"http://{host}/"),
               c1: "GET request failed after HEAD request failed: builder error: builder error"}
    assert [line for line in result.log if line[1].startswith("DOWN")] == [
        ("WARN", f"DOWN {redirected} ({details[redirected].replace(chr(0x202e), '?')})"),
        ("WARN", f"DOWN {c1.replace(chr(0x9b), '?')} ({details[c1]})")]
    assert "\u009b" not in result.stdout and "\u202e" not in result.stdout
    state = read_state(siteward.directory / ".monitor-state.json")
    assert {url: entry["last_detail"] for url, entry in state.items()} == details
    bodies = [body_text(message["mail"]) for message in server.messages()]
    assert len(bodies) == 2
    for url, body in zip(details, bodies):
        assert f"\nURL: {url}\n" in body
        assert body.endswith(f"\nReason: {details[url]}\n")


# ---------------------------------------------------------------- causes and secrets

def test_each_failed_request_has_its_cause_logged_under_the_down_line(siteward, scripted_http):
    refused = f"http://127.0.0.1:{free_port()}/"
    unknown = "http://siteward-test.invalid/"
    slow_get = scripted_http.url(f"/split-slow/3/{unique('cause')}")
    broken_head = scripted_http.url(f"/split-broken/{unique('cause')}")
    urls = [refused, unknown, slow_get, broken_head]
    write_targets("urls.md", free_port(), [{"url": url} for url in urls])

    result = siteward.once(*FAST, "--dry-run")

    connect = r"Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: Couldn't connect to server"
    assert matches(result.log, [
        ("WARN", re.escape(f"DOWN {refused} ({both_failed(refused)})")),
        cause_line(connect),
        ("WARN", re.escape(f"dry run: would send down alert for {refused}")),
        ("WARN", re.escape(f"DOWN {unknown} ({both_failed(unknown)})")),
        cause_line("Could not resolve host: siteward-test.invalid"),
        ("WARN", re.escape(f"dry run: would send down alert for {unknown}")),
        ("WARN", re.escape(f"DOWN {slow_get} (GET request failed after HEAD not allowed: "
                           f"error sending request for url ({slow_get}))")),
        ("WARN", r"  GET: Operation timed out after \d+ milliseconds with 0 bytes received"),
        ("WARN", re.escape(f"dry run: would send down alert for {slow_get}")),
        ("INFO", re.escape(f"UP   {broken_head} (GET after HEAD request failed: "
                           f"error sending request for url ({broken_head}) "
                           "returned HTTP 200 OK)")),
    ]), result.log


def test_debug_lines_show_no_password_of_any_url(siteward, scripted_http, connect_proxy):
    proxy_secret, site_secret = "proxy-Pa55word", "site-Pa55word"
    proxy = connect_proxy.url.replace("http://", f"http://proxyuser:{proxy_secret}@")
    proxied = f"https://127.0.0.1:{free_port()}/"
    followed = scripted_http.url("/redirect/1").replace("http://", f"http://alice:{site_secret}@")
    write_targets("urls.md", free_port(), [{"url": proxied}, {"url": followed}])
    env = {"SITEWARD_LOG": "curl=debug", "https_proxy": proxy}

    result = siteward.once(*FAST, "--dry-run", env=env)

    assert result.returncode == 0
    curl_lines = [line for line in result.stdout.splitlines() if " curl: " in line]
    assert any("Uses proxy env variable https_proxy == 'http://[redacted]@127.0.0.1:" in line
               for line in curl_lines), curl_lines
    assert any("Issue another request to this URL: 'http://[redacted]@127.0.0.1:" in line
               for line in curl_lines), curl_lines
    for line in curl_lines:
        assert proxy_secret not in line and site_secret not in line, line
