#!/usr/bin/python3
"""The benchmark's login server: aiosmtpd on 127.0.0.1 at a free port
(printed as "PORT n") offering AUTH PLAIN and SCRAM-SHA-256 (RFC 7677) for
one user, whose SCRAM keys are derived once at start (4096 iterations), so
that a login costs the server a few HMACs and the client its PBKDF2. Ends
after --lifetime seconds, or when the benchmark ends it by its process id."""

import argparse
import asyncio
import base64
import hashlib
import hmac
import os

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, user, password):
        self.user, self.password = user.encode(), password.encode()
        self.salt = os.urandom(16)
        salted = hashlib.pbkdf2_hmac("sha256", self.password, self.salt, 4096)
        self.stored_key = hashlib.sha256(hmac.new(salted, b"Client Key", hashlib.sha256).digest()).digest()
        self.server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()

    async def auth_SCRAM__SHA__256(self, server, args):
        first = base64.b64decode(args[1]) if len(args) > 1 else await server.challenge_auth(b"")
        if first is MISSING:
            return AuthResult(success=False, handled=True)
        bare = first.split(b",", 2)[2]
        fields = dict(f.split(b"=", 1) for f in bare.split(b","))
        nonce = fields[b"r"] + base64.b64encode(os.urandom(18))
        server_first = b"r=" + nonce + b",s=" + base64.b64encode(self.salt) + b",i=4096"
        final = await server.challenge_auth(server_first)
        if final is MISSING:
            return AuthResult(success=False, handled=True)
        without_proof, _, proof = final.rpartition(b",p=")
        auth_message = bare + b"," + server_first + b"," + without_proof
        signature = hmac.new(self.stored_key, auth_message, hashlib.sha256).digest()
        client_key = bytes(a ^ b for a, b in zip(base64.b64decode(proof), signature))
        if fields.get(b"n") != self.user or hashlib.sha256(client_key).digest() != self.stored_key:
            return AuthResult(success=False, handled=False)
        verifier = hmac.new(self.server_key, auth_message, hashlib.sha256).digest()
        if await server.challenge_auth(b"v=" + base64.b64encode(verifier)) is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=True, auth_data=LoginPassword(self.user, b""))

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == self.user and auth_data.password == self.password
        return AuthResult(success=ok, handled=False)


async def serve(args):
    handler = Handler(args.user, args.password)
    server = await asyncio.get_running_loop().create_server(
        lambda: SMTP(handler, hostname="bench.test", authenticator=handler.authenticate, auth_require_tls=False),
        host="127.0.0.1", port=0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.sleep(args.lifetime)
    server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--lifetime", type=float, default=1800)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
