#!/usr/bin/python3
"""An SMTP front for GNU SASL's server side (libgsasl, through ctypes), for
the interoperability tests of SCRAM-SHA-256 and its channel-bound form
against a SCRAM implementation that is not ours. Listens on 127.0.0.1 at a
free port (printed as "PORT n" on the first line of output), offers
STARTTLS with --tls-cert/--tls-key (one TLS version with --tls-version) and
AUTH SCRAM-SHA-256 (and SCRAM-SHA-256-PLUS once the connection is
encrypted) for the users of --users (a file of "name:password" lines).

GNU SASL checks every SCRAM message itself; this script only carries them
and hands the library what an application must: the user's password, the
salt and iteration count, and the TLS channel's binding data, tls-unique on
TLS 1.2 and tls-exporter (RFC 9266) on TLS 1.3, as the GnuTLS-based servers
that use the library do. The exporter is read through OpenSSL's
SSL_export_keying_material on the connection's SSL object, whose address is
checked against Python's own view of the connection before it is used.

Each login is logged to standard error as one line: "AUTH mech=M gs2=H
result=R" (H the client's GS2 header, e.g. "p=tls-exporter,,"; R GNU SASL's
result name), so the test can say which binding was asked and accepted.

It stops by itself after --lifetime seconds, or when its standard input
reaches its end (the test that started it has gone)."""

import argparse
import base64
import ctypes
import ctypes.util
import os
import ssl
import sys
import threading

from loopback_listener import serve_on_loopback

GSASL_OK = 0
GSASL_NEEDS_MORE = 1
GSASL_NO_CALLBACK = 51
GSASL_AUTHID = 1
GSASL_PASSWORD = 3
GSASL_SCRAM_ITER = 15
GSASL_SCRAM_SALT = 16
GSASL_CB_TLS_UNIQUE = 18
GSASL_CB_TLS_EXPORTER = 25

CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)


def load(names):
    for name in names:
        try:
            return ctypes.CDLL(name)
        except OSError:
            pass
    return None


gsasl = load(["libgsasl.so.18", "libgsasl.so.7"])
libssl = load(["libssl.so.3", ctypes.util.find_library("ssl") or "libssl.so"])
if gsasl is None or libssl is None:
    print("NOGSASL", flush=True)
    sys.exit(3)

gsasl.gsasl_strerror_name.restype = ctypes.c_char_p
gsasl.gsasl_property_fast.restype = ctypes.c_char_p
gsasl.gsasl_property_set.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p]
gsasl.gsasl_property_fast.argtypes = [ctypes.c_void_p, ctypes.c_int]
gsasl.gsasl_server_start.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
gsasl.gsasl_step64.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
gsasl.gsasl_finish.argtypes = [ctypes.c_void_p]
gsasl.gsasl_free.argtypes = [ctypes.c_void_p]
gsasl.gsasl_callback_set.argtypes = [ctypes.c_void_p, CALLBACK]
libssl.SSL_export_keying_material.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                              ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
libssl.SSL_version.argtypes = [ctypes.c_void_p]
libssl.SSL_is_server.argtypes = [ctypes.c_void_p]
libssl.SSL_get_peer_finished.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
libssl.SSL_get_peer_finished.restype = ctypes.c_size_t

USERS = {}
LOCK = threading.Lock()


def log(text):
    with LOCK:
        sys.stderr.write(text + "\n")
        sys.stderr.flush()


@CALLBACK
def callback(ctx, sctx, prop):
    if prop == GSASL_PASSWORD:
        user = gsasl.gsasl_property_fast(sctx, GSASL_AUTHID)
        password = USERS.get((user or b"").decode("utf-8", "replace"))
        if password is None:
            return GSASL_NO_CALLBACK
        gsasl.gsasl_property_set(sctx, GSASL_PASSWORD, password.encode())
        return GSASL_OK
    return GSASL_NO_CALLBACK


def ssl_pointer(tls):
    """The SSL* of a Python SSLSocket: the field after the weak reference to
    the socket in CPython's _ssl object, accepted only when OpenSSL agrees
    with Python on the connection's version, side and Finished message."""
    obj = tls._sslobj
    word = ctypes.sizeof(ctypes.c_void_p)
    pointer = ctypes.c_void_p.from_address(id(obj) + 3 * word).value
    versions = {"TLSv1.2": 0x0303, "TLSv1.3": 0x0304}
    if not pointer or libssl.SSL_version(pointer) != versions.get(tls.version()) or libssl.SSL_is_server(pointer) != 1:
        raise RuntimeError("cannot find the connection's SSL object")
    finished = ctypes.create_string_buffer(64)
    n = libssl.SSL_get_peer_finished(pointer, finished, 64)
    if tls.version() == "TLSv1.2" and finished.raw[:n] != tls.get_channel_binding("tls-unique"):
        raise RuntimeError("the SSL object found is not this connection's")
    return pointer


def binding_data(tls):
    """(property, base64 data) of the connection's channel binding."""
    if tls.version() == "TLSv1.2":
        return GSASL_CB_TLS_UNIQUE, base64.b64encode(tls.get_channel_binding("tls-unique"))
    out = ctypes.create_string_buffer(32)
    label = b"EXPORTER-Channel-Binding"
    if libssl.SSL_export_keying_material(ssl_pointer(tls), out, 32, label, len(label), b"", 0, 1) != 1:
        raise RuntimeError("SSL_export_keying_material failed")
    return GSASL_CB_TLS_EXPORTER, base64.b64encode(out.raw)


class Connection:
    def __init__(self, sock, args, context, ctx):
        self.sock = sock
        self.args = args
        self.context = context
        self.ctx = ctx
        self.buffer = b""
        self.tls = None

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def readline(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                return None
            self.buffer += data
            if len(self.buffer) > 65536:
                return None
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode("utf-8", "replace")

    def ehlo(self):
        lines = ["127.0.0.1 GNU SASL front"]
        if self.context is not None and self.tls is None:
            lines.append("STARTTLS")
        mechanisms = "SCRAM-SHA-256"
        if self.tls is not None:
            mechanisms += " SCRAM-SHA-256-PLUS"
        lines.append("AUTH " + mechanisms)
        for line in lines[:-1]:
            self.send("250-" + line)
        self.send("250 " + lines[-1])

    def auth(self, words):
        mech = words[1].upper() if len(words) > 1 else ""
        offered = ["SCRAM-SHA-256"] + (["SCRAM-SHA-256-PLUS"] if self.tls is not None else [])
        if mech not in offered:
            self.send("504 5.5.4 Mechanism not offered")
            return
        session = ctypes.c_void_p()
        if gsasl.gsasl_server_start(self.ctx, mech.encode(), ctypes.byref(session)) != GSASL_OK:
            self.send("454 4.7.0 Cannot start the mechanism")
            return
        try:
            gsasl.gsasl_property_set(session, GSASL_SCRAM_ITER, str(self.args.iterations).encode())
            gsasl.gsasl_property_set(session, GSASL_SCRAM_SALT, base64.b64encode(os.urandom(16)))
            if self.tls is not None:
                prop, data = binding_data(self.tls)
                gsasl.gsasl_property_set(session, prop, data)
            self.exchange(mech, session, words[2] if len(words) > 2 else None)
        finally:
            gsasl.gsasl_finish(session)

    def exchange(self, mech, session, initial):
        incoming = initial if initial not in (None, "=") else ""
        if initial is None:
            self.send("334 ")
            incoming = self.readline()
        gs2 = ""
        try:
            first = base64.b64decode(incoming or "", validate=True).decode("utf-8", "replace")
            gs2 = first[: first.find(",", first.find(",") + 1) + 1] if first.count(",") >= 2 else first
        except ValueError:
            pass
        while True:
            if incoming is None:
                return
            if incoming == "*":
                log("AUTH mech=%s gs2=%s result=CANCELLED" % (mech, gs2))
                self.send("501 5.7.0 Authentication cancelled")
                return
            out = ctypes.c_void_p()
            rc = gsasl.gsasl_step64(session, incoming.encode(), ctypes.byref(out))
            text = ctypes.string_at(out.value).decode() if out.value else ""
            if out.value:
                gsasl.gsasl_free(out)
            if rc == GSASL_NEEDS_MORE:
                self.send("334 " + text)
                incoming = self.readline()
                continue
            name = gsasl.gsasl_strerror_name(rc).decode()
            log("AUTH mech=%s gs2=%s result=%s" % (mech, gs2, name))
            if rc != GSASL_OK:
                self.send("535 5.7.8 Authentication credentials invalid")
                return
            if text:
                # The server's final message, then success once the client
                # has answered it with an empty line.
                self.send("334 " + text)
                if self.readline() is None:
                    return
            self.send("235 2.7.0 Authentication successful")
            return

    def run(self):
        self.sock.settimeout(30)
        self.send("220 127.0.0.1 ESMTP GNU SASL front")
        while True:
            line = self.readline()
            if line is None:
                return
            words = line.split()
            verb = words[0].upper() if words else ""
            if verb == "EHLO":
                self.ehlo()
            elif verb == "STARTTLS" and self.context is not None and self.tls is None:
                self.send("220 2.0.0 Ready to start TLS")
                self.tls = self.context.wrap_socket(self.sock, server_side=True)
                self.sock = self.tls
                self.buffer = b""
            elif verb == "AUTH":
                self.auth(words)
            elif verb in ("NOOP", "RSET"):
                self.send("250 2.0.0 OK")
            elif verb == "QUIT":
                self.send("221 2.0.0 Bye")
                return
            else:
                self.send("502 5.5.2 Command not implemented")


def serve(sock, args, context, ctx):
    try:
        Connection(sock, args, context, ctx).run()
    except (OSError, ssl.SSLError, RuntimeError) as error:
        log("connection error: %s" % error)
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--tls-version", choices=["1.2", "1.3", "any"], default="any")
    parser.add_argument("--iterations", type=int, default=4096)
    parser.add_argument("--lifetime", type=int, default=120)
    args = parser.parse_args()
    with open(args.users) as f:
        for line in f:
            name, _, password = line.rstrip("\n").partition(":")
            if name:
                USERS[name] = password

    ctx = ctypes.c_void_p()
    if gsasl.gsasl_init(ctypes.byref(ctx)) != GSASL_OK:
        print("NOGSASL", flush=True)
        sys.exit(3)
    gsasl.gsasl_callback_set(ctx, callback)

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        if args.tls_version != "any":
            version = ssl.TLSVersion.TLSv1_2 if args.tls_version == "1.2" else ssl.TLSVersion.TLSv1_3
            context.minimum_version = version
            context.maximum_version = version

    serve_on_loopback(args.lifetime, lambda sock: serve(sock, args, context, ctx))


if __name__ == "__main__":
    main()
