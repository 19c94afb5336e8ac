#!/usr/bin/python3
"""A man in the middle for the channel-binding tests: listens on 127.0.0.1
at a free port (printed as "PORT n" on the first line of output) and relays
each SMTP connection to 127.0.0.1:--server-port. When the client asks for
STARTTLS, the relay answers the client's TLS handshake itself with
--tls-cert/--tls-key (a certificate the client trusts, but not the
server's; one TLS version with --tls-version) and opens a TLS connection of its own to the server, so that it
sees and may change every line in between. With --strip-plus it removes
every mechanism ending in "-PLUS" from the AUTH line of the server's EHLO
reply, as an attacker who wants the client off channel binding would.

Each line it changes is logged to standard error. It stops by itself after
--lifetime seconds, or when its standard input reaches its end."""

import argparse
import socket
import ssl
import sys

from loopback_listener import serve_on_loopback


class Side:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def readline(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                return None
            self.buffer += data
            if len(self.buffer) > 65536:
                return None
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line + b"\n"

    def send(self, data):
        self.sock.sendall(data)


def strip_plus(line):
    text = line.decode("utf-8", "replace")
    if not text[4:].upper().startswith("AUTH"):
        return line
    words = text.rstrip("\r\n").split(" ")
    kept = [w for w in words if not w.upper().endswith("-PLUS")]
    changed = (" ".join(kept) + "\r\n").encode()
    if changed != line:
        sys.stderr.write("changed %r to %r\n" % (line, changed))
        sys.stderr.flush()
    return changed


def relay(client_sock, args, server_context, client_context):
    server_sock = socket.create_connection(("127.0.0.1", args.server_port), timeout=30)
    client_sock.settimeout(30)
    client, server = Side(client_sock), Side(server_sock)
    try:
        client.send(server.readline() or b"")
        while True:
            line = client.readline()
            if line is None:
                return
            server.send(line)
            verb = line.split(b" ")[0].strip().upper()
            # The reply, all its lines.
            while True:
                reply = server.readline()
                if reply is None:
                    return
                if verb == b"EHLO" and args.strip_plus:
                    reply = strip_plus(reply)
                client.send(reply)
                if len(reply) < 4 or reply[3:4] != b"-":
                    break
            if verb == b"STARTTLS" and reply.startswith(b"220"):
                client = Side(server_context.wrap_socket(client.sock, server_side=True))
                server = Side(client_context.wrap_socket(server.sock, server_hostname="127.0.0.1"))
            if verb == b"QUIT":
                return
    finally:
        client.sock.close()
        server.sock.close()


def serve(sock, args, server_context, client_context):
    try:
        relay(sock, args, server_context, client_context)
    except (OSError, ssl.SSLError) as error:
        sys.stderr.write("relay error: %s\n" % error)
        sys.stderr.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server-port", type=int, required=True)
    parser.add_argument("--tls-cert", required=True)
    parser.add_argument("--tls-key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--tls-version", choices=["1.2", "1.3", "any"], default="any")
    parser.add_argument("--strip-plus", action="store_true")
    parser.add_argument("--lifetime", type=int, default=120)
    args = parser.parse_args()

    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(args.tls_cert, args.tls_key)
    client_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client_context.load_verify_locations(args.ca)
    if args.tls_version != "any":
        version = ssl.TLSVersion.TLSv1_2 if args.tls_version == "1.2" else ssl.TLSVersion.TLSv1_3
        for context in (server_context, client_context):
            context.minimum_version = version
            context.maximum_version = version

    serve_on_loopback(args.lifetime, lambda sock: serve(sock, args, server_context, client_context))


if __name__ == "__main__":
    main()
