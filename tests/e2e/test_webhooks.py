"""Alerts beside mail: the webhook (JSON and text) and the alert command, each
owed its alert until it takes it, through the real binary, the scripted HTTP
server and the recording SMTP server."""
import json
import pathlib
import re
import subprocess

from conftest import PYTHON, ScriptedHttp, body_text, unique, write_targets

FAST = ("--timeout-seconds", "3", "--retries", "0")
RFC3339_Z = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$")

# Writes its SITEWARD_* variables, whether it saw the secrets, and its input
# to the file named by its first argument.
RECORDER = """
import json, os, sys
seen = {k: v for k, v in os.environ.items() if k.startswith("SITEWARD_")}
json.dump({"env": seen, "secrets": [k for k in ("SMTP_PASSWORD", "WEBHOOK_URL") if k in os.environ],
           "input": sys.stdin.read()}, open(sys.argv[1], "w"))
"""


def run(siteward, *args, env=None):
    """One run of the binary that is not a check cycle: its output is no log."""
    return subprocess.run(siteward.command(args), env=siteward.environment(env),
                          cwd=siteward.directory, capture_output=True, text=True, timeout=60)


def running_with(name, value):
    """Whether a process has `name`=`value` in its environment: a child of
    siteward inherits it, and no other process on the machine has it."""
    entry = f"{name}={value}".encode()
    for proc in pathlib.Path("/proc").iterdir():
        try:
            if proc.name.isdigit() and entry in (proc / "environ").read_bytes().split(b"\0"):
                return True
        except OSError:
            pass
    return False


def down_target(scripted_http, extra_body=""):
    url = scripted_http.url(f"/status/503?{unique('target')}")
    return {"url": url, "name": "Shop", "subject": "Shop is down",
            "body": "The shop did not answer." + extra_body}


def stored(siteward, name="state.json"):
    return json.loads((siteward.directory / name).read_text())["urls"]


def test_json_webhook_gets_every_field_and_its_secrets_stay_out_of_every_output(
        siteward, scripted_http, smtp):
    server = smtp()
    key = unique("room")
    hook = scripted_http.url(f"/flaky/{key}/0").replace("://", "://bot:pa55word@") + "?token=s3cret"
    target = down_target(scripted_http)
    write_targets("urls.md", server.port, [target], settings=[f"WEBHOOK_URL={hook}"])

    result = siteward.once(*FAST, "--state", "state.json", env={"SITEWARD_LOG": "trace"})

    assert (result.returncode, result.stderr) == (0, "")
    detail = stored(siteward)[target["url"]]["last_detail"]
    posts = scripted_http.posts(f"/flaky/{key}/0")
    assert len(posts) == 1
    assert posts[0]["headers"]["Content-Type"] == "application/json"
    assert posts[0]["query"] == "token=s3cret"
    payload = json.loads(posts[0]["body"])
    line = f"Shop is down: {target['url']} ({detail})"
    assert list(payload) == ["kind", "url", "name", "subject", "text", "content", "detail",
                             "detected", "down_since"]
    assert payload["kind"] == "down"
    assert payload["url"] == target["url"]
    assert payload["name"] == "Shop"
    assert payload["subject"] == "Shop is down"
    assert payload["text"] == payload["content"] == line
    assert payload["detail"] == detail
    assert RFC3339_Z.match(payload["detected"])
    assert payload["down_since"] is None
    assert len(server.messages()) == 1, "mail goes out beside the webhook"
    shown = f"http://[redacted]@127.0.0.1:{scripted_http.port}/flaky/[redacted]/[redacted]?[redacted]"
    assert ("WARN", f"posted down alert for {target['url']} to {shown}") in result.log
    assert any("POST [redacted] HTTP/1.1" in line for line in result.stdout.splitlines()), \
        "the request line is logged at debug, its target hidden"

    check = run(siteward, "--check", "--state", "state.json")
    status = run(siteward, "--status", "--state", "state.json")
    assert check.returncode == 0, check.stderr
    assert f"  Channels:     mail, webhook {shown} (json)\n" in check.stdout
    for output in (result.stdout, check.stdout, check.stderr, status.stdout, status.stderr):
        for secret in (key, "s3cret", "pa55word"):
            assert secret not in output


def test_text_webhook_of_the_target_gets_the_mail_body_with_a_title(siteward, scripted_http, smtp):
    server = smtp()
    key = unique("topic")
    target = down_target(scripted_http, f"\n- Webhook: {scripted_http.url(f'/flaky/{key}/0')}")
    write_targets("urls.md", server.port, [target], settings=[
        "WEBHOOK_URL=http://127.0.0.1:9/never-used", "WEBHOOK_FORMAT=text"])

    result = siteward.once(*FAST, "--state", "state.json")

    assert (result.returncode, result.stderr) == (0, "")
    posts = scripted_http.posts(f"/flaky/{key}/0")
    assert len(posts) == 1
    assert posts[0]["headers"]["Content-Type"] == "text/plain; charset=utf-8"
    assert posts[0]["headers"]["Title"] == "Shop is down"
    assert posts[0]["body"] == body_text(server.messages()[0]["mail"])
    assert posts[0]["body"].startswith("The shop did not answer.\n\nURL: ")


def test_command_gets_the_alert_in_its_environment_and_the_mail_on_its_input(
        siteward, scripted_http, smtp):
    server = smtp()
    (siteward.directory / "record.py").write_text(RECORDER)
    out = siteward.directory / "alert.json"
    target = down_target(scripted_http)
    write_targets("urls.md", server.port, [target], settings=[
        f"ALERT_COMMAND={PYTHON} record.py {out}",
        f"WEBHOOK_URL={scripted_http.url('/flaky/' + unique('cmd') + '/0')}"])

    result = siteward.once(*FAST, "--state", "state.json", env={"SMTP_PASSWORD": "hunter2"})

    assert (result.returncode, result.stderr) == (0, "")
    seen = json.loads(out.read_text())
    detail = stored(siteward)[target["url"]]["last_detail"]
    assert seen["secrets"] == []
    env = {k: v for k, v in seen["env"].items() if k != "SITEWARD_EXTRA_CA_CERTS"}
    assert RFC3339_Z.match(env.pop("SITEWARD_DETECTED"))
    assert env == {"SITEWARD_KIND": "down", "SITEWARD_URL": target["url"],
                   "SITEWARD_NAME": "Shop", "SITEWARD_SUBJECT": "Shop is down",
                   "SITEWARD_DETAIL": detail, "SITEWARD_DOWN_SINCE": ""}
    assert seen["input"] == body_text(server.messages()[0]["mail"])
    assert ("WARN", f"ran {PYTHON} for down alert for {target['url']}") in result.log


def test_a_webhook_that_fails_once_is_retried_next_cycle_alone(siteward, scripted_http, smtp):
    server = smtp()
    key = unique("flaky-hook")
    hook_path = f"/flaky/{key}/1"
    target = down_target(scripted_http)
    write_targets("urls.md", server.port, [target],
                  settings=[f"WEBHOOK_URL={scripted_http.url(hook_path)}"])

    first = siteward.once(*FAST, "--state", "state.json", env={"SITEWARD_LOG": "trace"})

    assert first.returncode == 0
    assert key not in first.stdout, "the failed request's log keeps the webhook's secret"
    shown = f"http://127.0.0.1:{scripted_http.port}/flaky/[redacted]/[redacted]"
    assert ("ERROR", f"failed to post down alert for {target['url']} to the webhook: {shown} "
                     "answered HTTP 503 (tried again next cycle)") in first.log
    entry = stored(siteward)[target["url"]]
    assert entry["online"] is False
    assert [(o["kind"], o["channels"]) for o in entry["owed"]] == [("down", ["webhook"])]
    assert len(server.messages()) == 1

    second = siteward.once(*FAST, "--state", "state.json", env={"SITEWARD_LOG": "trace"})

    assert second.returncode == 0
    assert key not in second.stdout
    assert ("INFO", f"sending the down alert for {target['url']} again on webhook") in second.log
    posts = [json.loads(p["body"]) for p in scripted_http.posts(hook_path)]
    assert len(posts) == 2
    assert posts[1] == posts[0], "the same alert, its detection time included"
    assert posts[1]["detected"] == entry["owed"][0]["detected"]
    assert len(server.messages()) == 1, "the mail that went out is not sent again"
    assert "owed" not in stored(siteward)[target["url"]]

    third = siteward.once(*FAST, "--state", "state.json")
    assert third.returncode == 0
    assert len(scripted_http.posts(hook_path)) == 2


def test_a_hanging_webhook_and_a_hanging_command_are_cut_at_their_limits(
        siteward, scripted_http, smtp):
    server = smtp()
    target = down_target(scripted_http)
    write_targets("urls.md", server.port, [target], settings=[
        f"WEBHOOK_URL={scripted_http.url('/slow/30')}", "ALERT_COMMAND=sleep 30"])

    marker = unique("hanging-command")
    result = siteward.once("--timeout-seconds", "1", "--retries", "0", "--state", "state.json",
                           env={"SITEWARD_TEST_COMMAND_LIMIT_MS": "300",
                                "SITEWARD_TEST_MARKER": marker}, timeout=20)

    assert result.returncode == 0
    errors = [message for level, message in result.log if level == "ERROR"]
    assert len(errors) == 2, result.stdout
    assert errors[0].startswith(
        f"failed to post down alert for {target['url']} to the webhook: error sending request "
        f"for url (http://127.0.0.1:{scripted_http.port}/slow/[redacted]): ")
    assert "timed out" in errors[0]
    assert errors[1] == (f"the alert command failed for down alert for {target['url']}: sleep did "
                         "not finish within 300 ms and was killed (tried again next cycle)")
    assert len(server.messages()) == 1
    owed = stored(siteward)[target["url"]]["owed"]
    assert [o["channels"] for o in owed] == [["webhook", "command"]]
    assert not running_with("SITEWARD_TEST_MARKER", marker), (
        "the command is killed, not left behind")


# Hands the alert to a child in the background that keeps the input open
# and never reads it, then exits at once. (The child's standard error, which
# would be siteward's, is closed so the run's output ends with siteward.)
HOLDER = """exec 3<&0
sleep 30 <&3 3<&- 2>/dev/null &
echo $! > child.pid
exit 0
"""


def test_a_command_that_exits_leaving_a_child_on_its_input_has_succeeded(
        siteward, scripted_http, smtp):
    server = smtp()
    (siteward.directory / "holder.sh").write_text(HOLDER)
    # More text than the pipe to the command holds.
    target = down_target(scripted_http, "\n" + "a line of the mail's body\n" * 3000)
    write_targets("urls.md", server.port, [target], settings=["ALERT_COMMAND=/bin/sh holder.sh"])

    try:
        result = siteward.once(*FAST, "--state", "state.json",
                               env={"SITEWARD_TEST_COMMAND_LIMIT_MS": "15000"})
    finally:
        child = (siteward.directory / "child.pid").read_text().strip()
        subprocess.run(["kill", "-KILL", child], check=False)

    assert (result.returncode, result.stderr) == (0, "")
    assert len(body_text(server.messages()[0]["mail"])) > 65536
    assert ("WARN", f"ran /bin/sh for down alert for {target['url']}") in result.log
    assert [level for level, _ in result.log if level == "ERROR"] == []
    assert "owed" not in stored(siteward)[target["url"]]


def test_an_https_webhook_is_verified_like_the_probes(siteward, scripted_http, scripted_https,
                                                     certs, smtp):
    server = smtp()
    untrusted = ScriptedHttp(certs.untrusted_cert, certs.untrusted_key)
    try:
        for hooks, trusted in ((scripted_https, True), (untrusted, False)):
            path = f"/flaky/{unique('tls-hook')}/0"
            target = down_target(scripted_http)
            write_targets("urls.md", server.port, [target],
                          settings=[f"WEBHOOK_URL={hooks.url(path)}"])

            result = siteward.once(*FAST, "--state", "state.json")

            assert result.returncode == 0
            assert len(hooks.posts(path)) == (1 if trusted else 0), hooks.scheme
            entry = stored(siteward)[target["url"]]
            errors = [message for level, message in result.log if level == "ERROR"]
            if trusted:
                assert (errors, "owed" in entry) == ([], False)
            else:
                assert len(errors) == 1 and "certificate" in errors[0], errors
                assert [o["channels"] for o in entry["owed"]] == [["webhook"]]
    finally:
        untrusted.stop()


def test_without_other_channels_a_failed_mail_still_ends_the_cycle(siteward, scripted_http, smtp):
    server = smtp(refuse=["ops@example.com"])
    target = down_target(scripted_http)
    write_targets("urls.md", server.port, [target])

    result = siteward.once(*FAST, "--state", "state.json")

    assert result.returncode == 0
    assert any(level == "ERROR" and "failed to send alert email" in message
               for level, message in result.log)
    assert not (siteward.directory / "state.json").exists()


def test_with_digest_mail_gets_one_message_and_the_webhook_each_alert(
        siteward, scripted_http, smtp):
    server = smtp()
    key = unique("room")
    targets = [dict(down_target(scripted_http), name=f"Shop {i}", subject=f"Shop {i} is down")
               for i in range(3)]
    write_targets("urls.md", server.port, targets,
                  settings=[f"WEBHOOK_URL={scripted_http.url(f'/flaky/{key}/0')}"])

    result = siteward.once(*FAST, "--digest", "--state", "state.json")

    assert (result.returncode, result.stderr) == (0, "")
    messages = server.messages()
    assert len(messages) == 1
    assert messages[0]["mail"]["Subject"] == "siteward: 3 down"
    payloads = [json.loads(post["body"]) for post in scripted_http.posts(f"/flaky/{key}/0")]
    assert [(p["kind"], p["url"], p["subject"]) for p in payloads] == \
        [("down", t["url"], t["subject"]) for t in targets]
    assert all("owed" not in record for record in stored(siteward).values())
