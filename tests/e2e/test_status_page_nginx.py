"""The README's nginx example for the status page, served as written by
Debian's nginx on 127.0.0.1 with the page's directory in a temporary folder."""
import http.client
import pathlib
import subprocess
import urllib.parse

import pytest

from conftest import WAIT_SECONDS, free_port, wait_for_port

README = pathlib.Path(__file__).resolve().parent.parent.parent / "README.md"
PAGE_DIR = "/var/www/siteward/"


def readme_nginx_block():
    """The first nginx block under the README's status page heading."""
    text = README.read_text()
    section = text[text.index("### A status page: `--html <DIR>`"):]
    block = section[section.index("```nginx\n") + len("```nginx\n"):]
    return block[:block.index("```")]


@pytest.fixture
def served(tmp_path):
    page = tmp_path / "page"
    page.mkdir()
    (page / "index.html").write_text("<!doctype html><title>Status</title>\n")
    (page / "status.json").write_text("{}\n")
    locations = readme_nginx_block()
    assert PAGE_DIR in locations
    port = free_port()
    d = str(tmp_path)
    (tmp_path / "nginx.conf").write_text(f"""daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 16; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port};
    {locations.replace(PAGE_DIR, f"{page}/")}
  }}
}}
""")
    process = subprocess.Popen(
        ["/usr/sbin/nginx", "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, process)
        yield port
    finally:
        process.terminate()
        process.wait(timeout=WAIT_SECONDS)


def get(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.getheader("Location"), response.read().decode()
    finally:
        connection.close()


def test_the_page_is_served_under_status_and_status_alone_redirects_there(served):
    cases = [
        ("/status", 301, "/status/", None),
        ("/status/", 200, None, "<!doctype html><title>Status</title>\n"),
        ("/status/status.json", 200, None, "{}\n"),
    ]
    for path, status, location, body in cases:
        got_status, got_location, got_body = get(served, path)
        assert got_status == status, path
        if location is not None:
            assert urllib.parse.urlsplit(got_location).path == location, path
        if body is not None:
            assert got_body == body, path
