"""The status page through the real binary: a few cycles with up and down
targets written into a directory, then read by headless Chromium as a
browser would read it, and checked by an HTML validator."""
import contextlib
import html
import http.server
import json
import os
import struct
import subprocess
import tempfile
import threading
import time

import html5lib

from conftest import free_port, write_targets

FAST = ("--timeout-seconds", "3", "--retries", "0")
HOSTILE = "<script>alert(1)</script>"
CHROMIUM = "/usr/bin/chromium"  # Debian's, from scripts/install-deps


def chromium(tmp_path, *args):
    """Headless Chromium with a fresh profile, and nothing of its own on the
    network; its standard output."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=tmp_path)
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
    result = subprocess.run(
        [CHROMIUM, "--headless", *sandbox, "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars", f"--user-data-dir={profile}", *args],
        capture_output=True, text=True, timeout=120, env={**os.environ, "HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    return result.stdout


@contextlib.contextmanager
def served(directory):
    """DIR over HTTP on 127.0.0.1, as a web server would serve it: its base
    URL, and the list of paths asked for so far."""
    asked = []

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(directory), **kwargs)

        def log_message(self, *args):
            asked.append(self.path)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/", asked
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def png_width(path):
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">I", header[16:20])[0]


def cycle(siteward, *args):
    done = siteward.once(*FAST, "--dry-run", "--history", "siteward.db", *args)
    assert done.returncode == 0, done.stderr
    return done


def test_page_after_real_cycles_in_a_browser(siteward, nginx, smtp, tmp_path):
    server = smtp()
    shop, docs, api, odd = nginx.site(), nginx.site(up=False), nginx.site(), nginx.site()
    write_targets("urls.md", server.port, [{"url": nginx.url(shop), "name": "Shop"},
                                           {"url": nginx.url(docs), "name": "Docs"},
                                           {"url": nginx.url(odd), "name": HOSTILE},
                                           {"url": nginx.url(api), "name": "API"}])
    www = siteward.directory / "www"
    www.mkdir()
    page = ("--html", www, "--html-title", "Acme & <Co>", "-i", "120")
    cycle(siteward, *page)
    first = (www / "index.html").read_text()
    # One check each: no span of time is known yet, only that Docs' outage began.
    assert first.count('<p class=axis>No data yet</p>') == 4
    today = time.strftime("%b %-d", time.gmtime())
    assert f'<i class=n title="{today}: no data, 1 incident">' in first
    # The API goes down for one cycle and comes back: an incident with an end.
    for up in (False, True):
        time.sleep(1.1)  # uptime is counted in whole seconds
        nginx.set(api, up)
        cycle(siteward, *page)

    for name in ("index.html", "status.json"):
        assert (www / name).stat().st_mode & 0o777 == 0o644
    status = json.loads((www / "status.json").read_text())
    assert [t["name"] for t in status["targets"]] == ["Shop", "Docs", HOSTILE, "API"]
    assert [t["state"] for t in status["targets"]] == ["up", "down", "up", "up"]
    assert len(status["targets"][0]["days"]["ratio"]) == 90
    assert sorted((i["name"], i["end"] is None) for i in status["incidents"]) == [
        ("API", False), ("Docs", True)]

    checked = subprocess.run(["tidy", "-errors", "-q", "--drop-empty-elements", "no",
                              str(www / "index.html")], capture_output=True, text=True)
    assert (checked.returncode, checked.stderr) == (0, "")
    # A strict HTML5 parser raises at the first parse error.
    html5lib.HTMLParser(strict=True).parse((www / "index.html").read_bytes())

    dom = chromium(tmp_path, "--dump-dom", (www / "index.html").as_uri())
    assert "<title>Acme &amp; &lt;Co&gt;: 1 down</title>" in dom
    assert '<p class="site">Acme &amp; &lt;Co&gt;</p><h1>▼ 1 of 4 down</h1>' in dom
    assert '<meta http-equiv="refresh" content="120">' in dom
    rows = [dom.index(f"<h3>{name}") for name in ("Docs", "Shop", "&lt;script&gt;", "API")]
    assert rows == sorted(rows)  # down first, then file order
    assert "<h3>&lt;script&gt;alert(1)&lt;/script&gt;</h3>" in dom
    assert "<script" not in dom
    assert f'<a class="url" href="{nginx.url(api)}">' in dom
    incident = dom[dom.index("<tr><td>API</td>"):]
    assert "HEAD returned HTTP 404 Not Found" in incident[:incident.index("</tr>")]

    shots = {}
    for width in (1280, 360):
        shots[width] = tmp_path / f"status-{width}.png"
        chromium(tmp_path, f"--window-size={width},{1260 if width > 400 else 1700}",
                 f"--screenshot={shots[width]}", (www / "index.html").as_uri())
        assert png_width(shots[width]) == width

    # A visit costs the web server the page alone: no icon, nor anything else.
    with served(www) as (base, asked):
        chromium(tmp_path, "--window-size=1280,800", f"--screenshot={tmp_path / 'served.png'}",
                 base + "index.html")
    assert asked == ["/index.html"]


def test_page_that_cannot_be_written_costs_only_itself(siteward, nginx, smtp):
    server = smtp()
    write_targets("urls.md", server.port, [{"url": nginx.url(nginx.site()), "name": "Shop"}])
    missing = siteward.directory / "missing"
    done = cycle(siteward, "--html", missing)
    assert ("ERROR", f"failed to write {missing}/index.html: No such file or directory") \
        in [(level, message) for level, message in done.log]
    assert (siteward.directory / ".monitor-state.json").exists()
    assert not missing.exists()
    no_history = siteward.once(*FAST, "--html", siteward.directory)
    assert no_history.returncode == 2
    assert "--html requires --history" in no_history.stderr


# A page that holds the status page in a frame of a given width (a headless
# window is never narrower than 500 px) and, once it is laid out, says where
# each card's graph sits within its card, how many lines each incident's time
# takes, and how wide the page is.
MEASURE = """<!DOCTYPE html><html><body style="margin:0">
<iframe src="{page}" width="{width}" height="900" style="border:0" onload="
const d = this.contentDocument;
const box = (e, c) => {{ const r = e.getBoundingClientRect(), o = c.getBoundingClientRect();
  return [Math.round(o.right - r.right), Math.round(r.top - o.top), Math.round(r.width),
          Math.round(r.height)]; }};
const lines = e => {{ const text = d.createRange(); text.selectNodeContents(e);
  return new Set([...text.getClientRects()].map(r => Math.round(r.top))).size; }};
document.body.insertAdjacentHTML('beforeend', '<pre id=measured>' + JSON.stringify({{
  graphs: [...d.querySelectorAll('article.t')].map(c => box(c.querySelector('.rt'), c)),
  times: [...d.querySelectorAll('tbody td:nth-child(2), tbody td:nth-child(3)')]
           .map(td => [td.textContent, lines(td)]),
  width: d.documentElement.scrollWidth}}).replace(/</g, '&lt;') + '</pre>');
"></iframe></body></html>"""


def measured(tmp_path, page, width):
    frame = tmp_path / f"measure-{width}.html"
    frame.write_text(MEASURE.format(page=html.escape(page.as_uri()), width=width))
    dom = chromium(tmp_path, "--allow-file-access-from-files", "--window-size=1300,900",
                   "--dump-dom", frame.as_uri())
    return json.loads(html.unescape(dom.split('<pre id="measured">')[1].split("</pre>")[0]))


def test_every_card_keeps_its_graph_in_one_place(siteward, nginx, smtp, tmp_path):
    """A long name, a long state and a card without a graph (a target added
    while the network was down, so never checked) leave the graph where it is
    in every other card; incident times keep to one line."""
    server = smtp()
    shop, docs = nginx.site(), nginx.site(up=False)
    entries = [{"url": nginx.url(shop), "name": "Shop"},
               {"url": nginx.url(docs), "name": "Docs " + "and more documentation " * 6}]
    write_targets("urls.md", server.port, entries)
    www = siteward.directory / "www"
    www.mkdir()
    cycle(siteward, "--html", www)
    write_targets("urls.md", server.port, [*entries, {"url": nginx.url(nginx.site()),
                                                      "name": "New"}])
    cycle(siteward, "--html", www, "--reference-url", f"http://127.0.0.1:{free_port()}/")
    page = www / "index.html"
    assert "No checks in the last 24 h" in page.read_text()

    wide = measured(tmp_path, page, 1280)
    assert len(wide["graphs"]) == 3 and len(set(map(tuple, wide["graphs"]))) == 1, wide
    assert wide["times"] and all(n == 1 for _, n in wide["times"]), wide["times"]
    assert wide["width"] == 1280
    narrow = measured(tmp_path, page, 360)
    assert narrow["width"] == 360, "nothing wider than a phone"


def test_a_failure_too_short_to_confirm_is_counted_not_listed(siteward, nginx, smtp):
    server = smtp()
    shop = nginx.site(up=False)
    write_targets("urls.md", server.port, [{"url": nginx.url(shop), "name": "Shop"}])
    www = siteward.directory / "www"
    www.mkdir()
    for up in (False, True):
        nginx.set(shop, up)
        cycle(siteward, "--html", www, "--confirm-cycles", "2")
    status = json.loads((www / "status.json").read_text())
    assert [(i["name"], i["alerted"]) for i in status["incidents"]] == [("Shop", False)]
    page = (www / "index.html").read_text()
    assert "<tr><td>Shop</td>" not in page
    assert "1 failure too short to be confirmed (no alert went out) is counted" in page
