#!/usr/bin/python3
"""Parses the raw mail in the file named by the first argument with Python's
email package under policy.strict (any defect is an exception) and prints
what the tests check as one line of JSON."""
import email
import json
import sys
from email import policy


def mailboxes(header):
    return [[a.display_name, a.addr_spec] for a in header.addresses]


def describe(raw):
    body_lines = raw.split(b"\r\n")
    bare_ends = raw.replace(b"\r\n", b"").count(b"\n") + raw.replace(b"\r\n", b"").count(b"\r")
    message = email.message_from_bytes(raw, policy=policy.strict)
    parts = [{
        "headers": list(part.keys()),
        "content_type": part.get_content_type(),
        "charset": part.get_content_charset(),
        "encoding": part.get("Content-Transfer-Encoding"),
        "text": part.get_content().replace("\r\n", "\n"),
    } for part in message.iter_parts()]
    return {
        "header_names": list(message.keys()),
        "headers": {name: str(value) for name, value in message.items()},
        "from": mailboxes(message["From"]),
        "to": mailboxes(message["To"]),
        "date_ok": message["Date"].datetime is not None,
        "content_type": message.get_content_type(),
        "parts": parts,
        "bare_line_ends": bare_ends,
        "longest_line": max(len(line) for line in body_lines),
        "defects": len(message.defects) + sum(len(p.defects) for p in message.iter_parts()),
    }


def main():
    with open(sys.argv[1], "rb") as source:
        raw = source.read()
    try:
        print(json.dumps(describe(raw)))
    except Exception as failure:  # strict parsing raises on the first defect
        print(json.dumps({"error": f"{type(failure).__name__}: {failure}"}))


if __name__ == "__main__":
    main()
