#!/usr/bin/python3
"""A recording SMTP server for the mail tests, on 127.0.0.1 only.

Prints the port it listens on as the first line of standard output, then
appends one JSON object per line to --record for every connection, EHLO,
login, accepted message, QUIT and disconnect, so a test can check what the
client did. Runs until it is terminated.

With --cert and --key it offers STARTTLS and requires it before mail;
without them it offers no STARTTLS at all. --close-mid-data answers DATA
with 354, reads one line of the message and drops the connection;
--exclude-auth MECHANISM stops offering that login mechanism. --silent-at
STAGE never answers from that point on: "greeting" (no banner at all),
"mail" (after MAIL FROM) or "quit" (the mail was taken, QUIT is not
answered). --drop-reused drops a connection that has delivered a mail when
the next MAIL FROM arrives on it, without a reply, as a server does that
closed the idle connection just as the client began to reuse it.
--only-cram-md5 offers CRAM-MD5 (and refuses it) instead of PLAIN and LOGIN.
"""
import argparse
import asyncio
import base64
import json
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


async def never():
    await asyncio.get_running_loop().create_future()


class Recorder:
    def __init__(self, path, refused, hide_auth, close_after_message, close_mid_data=False,
                 silent_at=None, drop_reused=False):
        self.path = path
        self.refused = set(refused)
        self.hide_auth = hide_auth
        self.close_after_message = close_after_message
        self.close_mid_data = close_mid_data
        self.silent_at = silent_at
        self.drop_reused = drop_reused

    def record(self, **event):
        with open(self.path, "a") as out:
            out.write(json.dumps(event) + "\n")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        self.record(event="ehlo", name=hostname, tls=session.ssl is not None)
        if self.hide_auth:
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.record(event="mail", address=address, tls=session.ssl is not None)
        if self.silent_at == "mail":
            await never()
        if self.drop_reused and getattr(session, "delivered", False):
            self.record(event="dropped")
            server.transport.abort()
            await never()
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return "550 5.1.1 recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.record(event="message", mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
                    tls=session.ssl is not None, login=session.authenticated,
                    data=base64.b64encode(envelope.original_content).decode())
        session.delivered = True
        if self.close_after_message:
            asyncio.get_running_loop().call_later(0.1, server.transport.abort)
        return "250 OK queued"

    async def handle_QUIT(self, server, session, envelope):
        self.record(event="quit")
        return "221 Bye"


class RecordingSMTP(SMTP):
    def __init__(self, recorder, **kwargs):
        super().__init__(recorder, **kwargs)
        self.recorder = recorder

    def connection_made(self, transport):
        # Called again on the TLS transport after STARTTLS: count it once.
        if not getattr(self, "counted", False):
            self.counted = True
            self.recorder.record(event="connect")
        super().connection_made(transport)

    async def smtp_DATA(self, arg):
        if not self.recorder.close_mid_data or not self.envelope.rcpt_tos:
            return await super().smtp_DATA(arg)
        await self.push("354 End data with <CR><LF>.<CR><LF>")
        # Take the whole message before dropping the line: bytes left unread
        # would make the kernel answer with a reset instead of an end of
        # stream, and the client's error would depend on timing.
        await self._reader.readuntil(b"\r\n.\r\n")
        self.recorder.record(event="data-cut")
        self.transport.abort()

    async def smtp_QUIT(self, arg):
        if self.recorder.silent_at != "quit":
            return await super().smtp_QUIT(arg)
        self.recorder.record(event="quit")
        await never()

    def connection_lost(self, exc):
        self.recorder.record(event="disconnect")
        super().connection_lost(exc)


class Mute(asyncio.Protocol):
    """Takes the connection and never says a word, not even a greeting."""

    def __init__(self, recorder):
        self.recorder = recorder

    def connection_made(self, transport):
        self.recorder.record(event="connect")

    def connection_lost(self, exc):
        self.recorder.record(event="disconnect")


def tls_context(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    return context


def smtp_options(args, recorder):
    options = {"hostname": "mail.test", "enable_SMTPUTF8": False}
    if args.cert and not args.implicit_tls:
        options["tls_context"] = tls_context(args)
        options["require_starttls"] = True
    if args.user:
        user, password = args.user.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            recorder.record(event="auth", mechanism=mechanism)
            ok = auth_data.login.decode() == user and auth_data.password.decode() == password
            return AuthResult(success=ok, handled=False)

        options["authenticator"] = authenticator
        options["auth_required"] = True
    excluded = list(args.exclude_auth)
    if args.only_cram_md5:
        async def refuse(server, arguments):
            return AuthResult(success=False, handled=False)

        recorder.auth_CRAM__MD5 = refuse
        excluded += ["PLAIN", "LOGIN"]
    if excluded:
        options["auth_exclude_mechanism"] = excluded
    return options


async def serve(args):
    recorder = Recorder(args.record, args.refuse, args.hide_auth, args.close_after_message,
                        args.close_mid_data, args.silent_at, args.drop_reused)
    options = smtp_options(args, recorder)
    implicit = tls_context(args) if args.implicit_tls else None
    loop = asyncio.get_running_loop()

    def protocol():
        if args.silent_at == "greeting":
            return Mute(recorder)
        return RecordingSMTP(recorder, **options)

    server = await loop.create_server(protocol,
                                      "127.0.0.1", 0, ssl=implicit,
                                      ssl_handshake_timeout=1.0 if implicit else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--user", help="USER:PASSWORD; login is then required")
    parser.add_argument("--hide-auth", action="store_true", help="offer no AUTH at all")
    parser.add_argument("--close-after-message", action="store_true")
    parser.add_argument("--close-mid-data", action="store_true")
    parser.add_argument("--exclude-auth", action="append", default=[],
                        help="a login mechanism not to offer (PLAIN, LOGIN)")
    parser.add_argument("--silent-at", choices=["greeting", "mail", "quit"])
    parser.add_argument("--drop-reused", action="store_true")
    parser.add_argument("--only-cram-md5", action="store_true")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    asyncio.run(serve(args))


if __name__ == "__main__":
    sys.exit(main())
