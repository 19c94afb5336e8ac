#!/usr/bin/python3
"""A mail server for the interoperability tests, built on aiosmtpd's SMTP
protocol: listens on 127.0.0.1 at a free port (printed as "PORT n" on the
first line of output), accepts AUTH LOGIN and PLAIN for one user, and
stores every message it accepts, byte for byte as aiosmtpd received it
(transparency dots removed), in a folder: NNNN.eml and NNNN.json (envelope,
TLS version). With --pipelining its EHLO reply offers PIPELINING.

Without --tls-cert it offers AUTH on the plain connection. With --tls-cert
and --tls-key it offers STARTTLS (optionally one TLS version only) and AUTH
only once the connection is encrypted.

It stops by itself after --lifetime seconds, or when its standard input
reaches its end (the test that started it has gone)."""

import argparse
import asyncio
import json
import logging
import os
import ssl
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
            "tls": tls_version(session),
        }
        with open(base + ".json.part", "w") as f:
            json.dump(meta, f)
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".json.part", base + ".json")
        os.rename(base + ".eml.part", base + ".eml")
        return "250 2.0.0 Stored %04d" % self.count


class PipeliningStore(Store):
    """A Store whose EHLO reply also offers PIPELINING (RFC 2920): aiosmtpd
    reads every command from its stream in order, so a batch is answered
    reply by reply."""

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ["250-PIPELINING"] + responses[-1:]


def tls_version(session):
    """The TLS version of the session ("TLSv1.3"), or None when plain."""
    if not session.ssl:
        return None
    ssl_object = session.ssl.get("ssl_object")
    return ssl_object.version() if ssl_object else None


def make_tls_context(args):
    if not args.tls_cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls_cert, args.tls_key)
    versions = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
    if args.tls_version in versions:
        context.minimum_version = versions[args.tls_version]
        context.maximum_version = versions[args.tls_version]
    return context


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (
            mechanism in ("LOGIN", "PLAIN")
            and isinstance(auth_data, LoginPassword)
            and auth_data.login == user.encode()
            and auth_data.password == password.encode()
        )
        # handled=False lets aiosmtpd answer a refusal with its 535 reply.
        return AuthResult(success=ok, handled=False)

    return authenticate


async def serve(args):
    loop = asyncio.get_running_loop()
    store = (PipeliningStore if args.pipelining else Store)(args.folder)
    authenticate = make_authenticator(args.user, args.password)
    tls_context = make_tls_context(args)

    def protocol():
        return SMTP(
            store,
            hostname="aiosmtpd.test",
            data_size_limit=args.size_limit,
            decode_data=False,
            authenticator=authenticate,
            auth_require_tls=tls_context is not None,
            auth_required=args.require_auth,
            tls_context=tls_context,
            enable_SMTPUTF8=args.smtputf8,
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
    parser.add_argument("--tls-cert", help="certificate chain (PEM): offer STARTTLS")
    parser.add_argument("--tls-key", help="its private key (PEM)")
    parser.add_argument("--tls-version", choices=["1.2", "1.3", "any"], default="any")
    parser.add_argument("--pipelining", action="store_true", help="offer PIPELINING")
    parser.add_argument("--smtputf8", action="store_true", help="offer SMTPUTF8 (RFC 6531)")
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
