"""A real SMTP server for the tests: aiosmtpd on a loopback port the kernel
picks. Prints the port on standard output once it listens, then stores each
accepted message in the folder given as the first argument: NNNN.eml holds the
data as received (dots restored, without the final "."), NNNN.env the envelope
sender and then one recipient a line. Runs until it is killed.

Options: --cert FILE --key FILE with --tls starttls (STARTTLS offered) or
--tls implicit (TLS from the first byte); --require-starttls (every command
but EHLO, NOOP, QUIT and STARTTLS refused before TLS); --auth USER:PASSWORD
(AUTH PLAIN and LOGIN, over TLS only, and required for MAIL); --auth-exclude
MECHANISM (not offered); --bind ADDRESS; --oauth USER:TOKENS (AUTH
XOAUTH2 and OAUTHBEARER for USER, over TLS only and required for MAIL,
taking the access tokens listed in the file TOKENS, "TOKEN EXPIRY" a line,
that have not expired; each login is recorded in auth.log, without its
token); --replies FILE (a JSON object whose "rcpt" maps recipient
addresses, and whose "data" key holds, a list of replies given in turn, the
last one again and again: a relay that answers per recipient and per
attempt; "250" accepts). Every RCPT address asked is added to rcpt.log in
the folder, one a line; every connection that greets with EHLO adds its
peer's address and port to sessions.log, once. MAIL FROM:<> is taken and stored as "<>"."""

import argparse
import asyncio
import base64
import binascii
import json
import os
import re
import socket
import ssl
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Store:
    def __init__(self, folder, replies=None):
        self.folder = folder
        self.count = 0
        self.replies = replies or {}
        self.asked = {}
        self.peers = set()

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        # One line per connection, also when it greets again after STARTTLS.
        peer = "%s %s" % (session.peer[0], session.peer[1])
        if peer not in self.peers:
            self.peers.add(peer)
            with open(os.path.join(self.folder, "sessions.log"), "a", encoding="utf-8") as f:
                f.write(peer + "\n")
        session.host_name = hostname
        return responses

    def next_reply(self, kind, key):
        # The scripted reply for this recipient (or the data) at its turn.
        table = self.replies.get(kind, {})
        script = table.get(key) if isinstance(table, dict) else table
        if not script:
            return None
        turn = self.asked.get((kind, key), 0)
        self.asked[(kind, key)] = turn + 1
        return script[min(turn, len(script) - 1)]

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = self.next_reply("rcpt", address)
        # Every RCPT asked, one address a line, in rcpt.log.
        with open(os.path.join(self.folder, "rcpt.log"), "a", encoding="utf-8", errors="surrogateescape") as f:
            f.write(address + "\n")
        if reply and not reply.startswith("250"):
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        reply = self.next_reply("data", "")
        if reply and not reply.startswith("250"):
            return reply
        self.count += 1
        base = os.path.join(self.folder, "%04d" % self.count)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        lines = [envelope.mail_from] + list(envelope.rcpt_tos)
        with open(base + ".env.part", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".env.part", base + ".env")
        return "250 OK stored"



def authenticator_for(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False)
    return check


class OAuthStore(Store):
    """Store with the two OAuth2 mechanisms; each checks the token."""

    def __init__(self, folder, user, tokens):
        super().__init__(folder)
        self.user = user
        self.tokens = tokens

    def record(self, line):
        with open(os.path.join(self.folder, "auth.log"), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def token_valid(self, token):
        try:
            with open(self.tokens, encoding="utf-8") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2 and parts[0] == token and float(parts[1]) > time.time():
                        return True
        except FileNotFoundError:
            pass
        return False

    async def response(self, server, args):
        # The initial response with AUTH, or on its own line after an empty 334.
        if len(args) > 1:
            return "inline", base64.b64decode(args[1], validate=True)
        blob = await server.challenge_auth("")
        return "two-step", blob if isinstance(blob, bytes) else b""

    async def check(self, server, mechanism, way, user, token, challenge):
        if user == self.user and self.token_valid(token):
            self.record("%s %s ok" % (mechanism, way))
            return AuthResult(success=True, auth_data=user)
        # The error challenge; the client must answer it as the mechanism says
        # before the final reply.
        await server.push("334 " + base64.b64encode(challenge.encode()).decode())
        line = (await server._reader.readline()).strip()
        expected = b"" if mechanism == "XOAUTH2" else b"AQ=="
        answered = "answered" if line == expected else "misanswered %r" % line
        self.record("%s %s refused %s" % (mechanism, way, answered))
        return AuthResult(success=False, handled=False, message="535 5.7.8 Token not accepted")

    async def auth_XOAUTH2(self, server, args):
        way, blob = await self.response(server, args)
        fields = dict(f.split("=", 1) for f in blob.decode().split("\x01") if "=" in f)
        token = fields.get("auth", "").removeprefix("Bearer ")
        return await self.check(server, "XOAUTH2", way, fields.get("user", ""), token,
                                '{"status":"401","schemes":"bearer","scope":"https://mail.google.com/"}')

    async def auth_OAUTHBEARER(self, server, args):
        way, blob = await self.response(server, args)
        text = blob.decode()
        gs2, _, rest = text.partition("\x01")
        user = next((p[2:] for p in gs2.split(",") if p.startswith("a=")), "")
        fields = dict(f.split("=", 1) for f in rest.split("\x01") if "=" in f)
        token = fields.get("auth", "").removeprefix("Bearer ")
        if not fields.get("host") or not fields.get("port"):
            user = ""  # host and port are expected, as the client sends them
        return await self.check(server, "OAUTHBEARER", way, user.replace("=2C", ",").replace("=3D", "="), token,
                                '{"status":"invalid_token","scope":"mail","openid-configuration":"x"}')


class LongLineSMTP(SMTP):
    # Continuation lines of AUTH may run to 12,288 octets (RFC 4954 4).
    line_length_limit = 16384


class NullSenderSMTP(LongLineSMTP):
    """aiosmtpd refuses the null reverse-path of RFC 5321 (MAIL FROM:<>),
    which bounces use; this one takes it and stores the sender as "<>"."""

    async def smtp_MAIL(self, arg):
        match = re.match(r"(?i)\s*FROM:\s*<>(.*)$", arg or "")
        if not match:
            return await super().smtp_MAIL(arg)
        await super().smtp_MAIL("FROM:<null@sender.invalid>" + match.group(1))
        if self.envelope.mail_from == "null@sender.invalid":
            self.envelope.mail_from = "<>"


def sni_recorder(folder):
    # Every host name a client names in its TLS hello, one line each, in
    # sni.txt (an empty line for a hello without one).
    def record(ssl_object, server_name, context):
        with open(os.path.join(folder, "sni.txt"), "a", encoding="utf-8") as f:
            f.write((server_name or "") + "\n")
    return record


async def main(args):
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.bind((args.bind, 0))
    sock.listen(16)
    replies = None
    if args.replies:
        with open(args.replies, encoding="utf-8") as f:
            replies = json.load(f)
    handler = Store(args.folder, replies)
    if args.oauth:
        user, _, tokens = args.oauth.partition(":")
        handler = OAuthStore(args.folder, user, tokens)
    loop = asyncio.get_running_loop()
    options = {}
    context = None
    if args.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        context.sni_callback = sni_recorder(args.folder)
    if args.tls == "starttls":
        options["tls_context"] = context
        options["require_starttls"] = args.require_starttls
    if args.oauth:
        # PLAIN and LOGIN refuse every password; the OAuth mechanisms check tokens.
        options["authenticator"] = authenticator_for("", "\x00")
        options["auth_required"] = True
        options["auth_require_tls"] = args.tls != "implicit"
        if args.auth_exclude:
            options["auth_exclude_mechanism"] = [args.auth_exclude]
    if args.auth:
        user, _, password = args.auth.partition(":")
        options["authenticator"] = authenticator_for(user, password)
        options["auth_required"] = True
        # Under implicit TLS aiosmtpd does not know the session is secure.
        options["auth_require_tls"] = args.tls != "implicit"
        if args.auth_exclude:
            options["auth_exclude_mechanism"] = [args.auth_exclude]
    # A fixed host name spares the name lookup aiosmtpd makes otherwise.
    await loop.create_server(
        lambda: NullSenderSMTP(handler, hostname="tarnwick-test", decode_data=False, **options), sock=sock,
        ssl=context if args.tls == "implicit" else None)
    print(sock.getsockname()[1], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--require-starttls", action="store_true")
    parser.add_argument("--auth")
    parser.add_argument("--auth-exclude")
    parser.add_argument("--oauth")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--replies")
    asyncio.run(main(parser.parse_args()))
