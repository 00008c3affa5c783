"""WEBHOOK_FORMAT's chat and push systems: each alert posted, through the real
binary, to the scripted HTTP server in the payload its receiver documents."""
import datetime
import json
import re
import urllib.parse

import pytest

from conftest import ScriptedHttp, body_text, unique, write_targets

FAST = ("--timeout-seconds", "3", "--retries", "0")
JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
FORM = "application/x-www-form-urlencoded"


def adaptive_card(subject, facts):
    return {"type": "message", "attachments": [{
        "contentType": "application/vnd.microsoft.card.adaptive",
        "content": {"$schema": "http://adaptivecards.io/schemas/adaptive-card.json",
                    "type": "AdaptiveCard", "version": "1.2", "body": [
                        {"type": "TextBlock", "text": subject, "size": "Medium",
                         "weight": "Bolder", "wrap": True},
                        {"type": "FactSet", "facts": facts}]}}]}


def json_body(post):
    return json.loads(post["body"])


def form_body(post):
    return urllib.parse.parse_qs(post["body"], keep_blank_values=True, strict_parsing=True)


# format, the query of the webhook's URL, the Content-Type, the further headers
# and how the body is read, then the body expected from (alert, mail text,
# detection time in Unix seconds).
CASES = [
    ("slack", "", JSON, {}, json_body, lambda a, mail, t: {"text": a["line"]}),
    ("discord", "", JSON, {}, json_body, lambda a, mail, t: {"content": a["line"]}),
    ("googlechat", "", JSON, {}, json_body, lambda a, mail, t: {"text": a["line"]}),
    ("teams", "", JSON, {}, json_body, lambda a, mail, t: adaptive_card(
        "Shop is down", [{"title": "URL", "value": a["url"]},
                         {"title": "Detail", "value": a["detail"]},
                         {"title": "Detected", "value": a["detected"]}])),
    ("ntfy", "", TEXT, {"Title": "Shop is down", "Priority": "high", "Tags": "rotating_light"},
     lambda post: post["body"], lambda a, mail, t: mail),
    ("gotify", "token=app-s3cret", JSON, {}, json_body,
     lambda a, mail, t: {"title": "Shop is down", "message": mail, "priority": 8}),
    ("pushover", "token=app-s3cret&user=user-s3cret", FORM, {}, form_body,
     lambda a, mail, t: {"token": ["app-s3cret"], "user": ["user-s3cret"],
                         "title": ["Shop is down"], "message": [mail], "priority": ["1"],
                         "timestamp": [str(t)]}),
]


@pytest.mark.parametrize("fmt,query,content_type,headers,read,expected", CASES,
                         ids=[case[0] for case in CASES])
def test_each_format_posts_its_receivers_documented_payload(
        siteward, scripted_http, smtp, fmt, query, content_type, headers, read, expected):
    server = smtp()
    hook_path = f"/flaky/{unique(fmt)}/0"
    hook = scripted_http.url(hook_path) + (f"?{query}" if query else "")
    target = {"url": scripted_http.url(f"/status/503?{unique('target')}"), "name": "Shop",
              "subject": "Shop is down", "body": "The shop did not answer."}
    write_targets("urls.md", server.port, [target],
                  settings=[f"WEBHOOK_URL={hook}", f"WEBHOOK_FORMAT={fmt}"])

    result = siteward.once(*FAST, "--state", "state.json", env={"SITEWARD_LOG": "trace"})

    assert (result.returncode, result.stderr) == (0, "")
    record = json.loads((siteward.directory / "state.json").read_text())["urls"][target["url"]]
    mail = body_text(server.messages()[0]["mail"])
    detected = re.search(r"^Detected: (\S+)\+00:00$", mail, re.M).group(1) + "Z"
    alert = {"url": target["url"], "detail": record["last_detail"], "detected": detected,
             "line": f"Shop is down: {target['url']} ({record['last_detail']})"}
    posts = scripted_http.posts(hook_path)
    assert len(posts) == 1
    post = posts[0]
    assert post["headers"]["Content-Type"] == content_type
    assert {name: post["headers"].get(name) for name in headers} == headers
    seconds = int(datetime.datetime.fromisoformat(detected[:19] + "+00:00").timestamp())
    assert read(post) == expected(alert, mail, seconds)
    if fmt == "pushover":
        assert post["query"] == "", "the token and the user key travel in the body alone"
    else:
        assert post["query"] == query
    for secret in ("s3cret", hook_path.split("/")[2]):
        assert secret not in result.stdout


def test_an_unknown_format_is_refused_before_the_cycle_checks_anything(
        siteward, scripted_http, smtp):
    server = smtp()
    target_path = f"/flaky/{unique('target')}/9"
    hook_path = f"/flaky/{unique('hook')}/0"
    write_targets("urls.md", server.port, [{"url": scripted_http.url(target_path)}],
                  settings=[f"WEBHOOK_URL={scripted_http.url(hook_path)}",
                            "WEBHOOK_FORMAT=mattermost"])

    result = siteward.once(*FAST, "--state", "state.json")

    assert result.log == [("ERROR", "WEBHOOK_FORMAT must be json, text, slack, discord, "
                                    "googlechat, teams, ntfy, gotify or pushover")]
    assert scripted_http.hits(target_path) == (0, 0)
    assert scripted_http.posts(hook_path) == []
    assert not (siteward.directory / "state.json").exists()
