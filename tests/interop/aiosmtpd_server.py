#!/usr/bin/python3
"""A mail server for the interoperability tests, built on aiosmtpd's SMTP
protocol: listens on 127.0.0.1 at a free port (printed as "PORT n" on the
first line of output), accepts AUTH LOGIN for one user without TLS, and
stores every message it accepts, byte for byte as aiosmtpd received it
(transparency dots removed), in a folder: NNNN.eml and NNNN.json (envelope).

It stops by itself after --lifetime seconds, or when its standard input
reaches its end (the test that started it has gone)."""

import argparse
import asyncio
import json
import logging
import os
import sys

try:
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
except ImportError:  # the test skips when the module is missing
    print("NOMODULE", flush=True)
    sys.exit(3)


class Store:
    """Writes each message to the folder before the final reply is sent, so a
    client that has read 250 finds the file complete."""

    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%04d" % self.count)
        meta = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
            "authenticated": bool(session.authenticated),
        }
        with open(base + ".json.part", "w") as f:
            json.dump(meta, f)
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".json.part", base + ".json")
        os.rename(base + ".eml.part", base + ".eml")
        return "250 2.0.0 Stored %04d" % self.count


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (
            mechanism == "LOGIN"
            and isinstance(auth_data, LoginPassword)
            and auth_data.login == user.encode()
            and auth_data.password == password.encode()
        )
        # handled=False lets aiosmtpd answer a refusal with its 535 reply.
        return AuthResult(success=ok, handled=False)

    return authenticate


async def serve(args):
    loop = asyncio.get_running_loop()
    store = Store(args.folder)
    authenticate = make_authenticator(args.user, args.password)

    def protocol():
        return SMTP(
            store,
            hostname="aiosmtpd.test",
            data_size_limit=args.size_limit,
            decode_data=False,
            authenticator=authenticate,
            auth_require_tls=False,
            auth_required=args.require_auth,
        )

    server = await loop.create_server(protocol, host="127.0.0.1", port=0)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)

    stdin_closed = loop.create_future()

    def on_stdin():
        if not os.read(sys.stdin.fileno(), 4096) and not stdin_closed.done():
            stdin_closed.set_result(None)

    try:
        loop.add_reader(sys.stdin.fileno(), on_stdin)
    except OSError:  # not a pipe (a terminal, /dev/null): the lifetime alone ends it
        pass
    try:
        await asyncio.wait_for(stdin_closed, args.lifetime)
    except asyncio.TimeoutError:
        pass
    server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user", default="alice")
    parser.add_argument("--password", default="s3cret")
    parser.add_argument("--require-auth", action="store_true")
    parser.add_argument("--size-limit", type=int, default=256 * 1024 * 1024)
    parser.add_argument("--lifetime", type=float, default=240.0)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
