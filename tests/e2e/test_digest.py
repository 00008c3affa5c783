"""--digest through the real binary and a real STARTTLS mail server: the
alerts of one cycle for the same recipients come as one mail, one mail per set
of recipients, and a digest that is refused is mailed again next cycle."""
from conftest import body_text, read_state, unique, write_targets

FAST = ("--timeout-seconds", "3", "--retries", "0")


def down_targets(scripted_http, recipients):
    """One target that answers 503 for each address of `recipients`."""
    targets = []
    for i, to in enumerate(recipients):
        name = unique(f"site{i}")
        targets.append({"url": scripted_http.url(f"/status/503/{name}"), "name": name,
                        "subject": f"{name} down", "to": to})
    return targets


def by_recipients(server):
    return {tuple(m["rcpt_tos"]): m["mail"] for m in server.messages()}


def test_one_mail_per_set_of_recipients(siteward, smtp, scripted_http):
    server = smtp()
    targets = down_targets(scripted_http, ["ops@example.com", "dev@example.com",
                                           "ops@example.com", "ops@example.com",
                                           "cto@example.com", "ops@example.com",
                                           "dev@example.com"])
    write_targets("urls.md", server.port, targets)
    finished = siteward.once(*FAST, "--digest")
    assert finished.returncode == 0, finished.stderr

    mails = by_recipients(server)
    assert sorted(mails) == [("cto@example.com",), ("dev@example.com",), ("ops@example.com",)]
    ops = mails[("ops@example.com",)]
    assert ops["Subject"] == "siteward: 4 down"
    text = body_text(ops)
    assert text.startswith("4 alerts this cycle:\n")
    for target in [t for t in targets if t["to"] == "ops@example.com"]:
        assert f"down: {target['name']}\n  URL: {target['url']}\n" \
               f"  Subject: {target['subject']}\n" in text
        assert f"sent down alert for {target['url']} in a digest of 4" in \
            [message for _, message in finished.log]
    assert "Reason: HEAD returned HTTP 503" in text
    assert mails[("dev@example.com",)]["Subject"] == "siteward: 2 down"
    [alone] = [t for t in targets if t["to"] == "cto@example.com"]
    assert mails[("cto@example.com",)]["Subject"] == alone["subject"]
    assert body_text(mails[("cto@example.com",)]).startswith("The site did not answer.\n\nURL: ")
    assert all(not entry["online"] for entry in read_state(siteward.directory /
                                                           ".monitor-state.json").values())


def test_refused_digest_is_mailed_next_cycle(siteward, smtp, scripted_http):
    refusing = smtp(refuse=["dev@example.com"])
    targets = down_targets(scripted_http, ["ops@example.com", "ops@example.com",
                                           "dev@example.com", "dev@example.com"])
    ops_urls = {t["url"] for t in targets[:2]}
    write_targets("urls.md", refusing.port, targets)
    state = siteward.directory / ".monitor-state.json"

    first = siteward.once(*FAST, "--digest")
    assert first.returncode == 0, first.stderr
    assert [m["mail"]["Subject"] for m in refusing.messages()] == ["siteward: 2 down"]
    [error] = [message for level, message in first.log if level == "ERROR"]
    assert error.startswith("failed to send a digest of 2 alerts for ")
    assert set(read_state(state)) == ops_urls, "the refused digest's targets stay unrecorded"

    server = smtp()
    write_targets("urls.md", server.port, targets)
    second = siteward.once(*FAST, "--digest")
    assert second.returncode == 0, second.stderr
    [mail] = server.messages()
    assert mail["rcpt_tos"] == ["dev@example.com"]
    assert mail["mail"]["Subject"] == "siteward: 2 down"
    assert {url for url, entry in read_state(state).items() if not entry["online"]} == \
        {t["url"] for t in targets}
