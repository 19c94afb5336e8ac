"""Fixtures of the Python module's tests: an aiosmtpd server on 127.0.0.1
in a thread of the test process (plain, STARTTLS or implicit TLS), and test
certificates made with the openssl program."""

import asyncio
import base64
import os
import socket
import ssl
import subprocess
import threading

import pytest
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

import fvmail32

USER = "alice"
PASSWORD = "s3cret"
TOKEN = "ya29.token-for-alice"
REFUSED = "nobody@example.org"


class Recorder:
    """aiosmtpd handler: keeps each accepted message and what the client
    did, refuses REFUSED as a recipient, and answers VRFY for bob."""

    def __init__(self):
        self.messages = []  # (mail_from, rcpt_tos, bytes, TLS version or None)
        self.logins = []  # (mechanism, user)
        self.quits = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == REFUSED:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_VRFY(self, server, session, envelope, address):
        if address == "bob@example.org":
            return "250 Bob <bob@example.org>"
        return "550 5.1.1 Unknown"

    async def handle_DATA(self, server, session, envelope):
        ssl_object = server.transport.get_extra_info("ssl_object")
        tls = ssl_object.version() if ssl_object else None
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content, tls))
        return "250 2.0.0 Stored"

    async def handle_QUIT(self, server, session, envelope):
        self.quits += 1
        return "221 Bye"

    async def auth_XOAUTH2(self, server, args):
        """RFC-less but common: "user=U^Aauth=Bearer T^A^A" in base64; a
        refusal is a 334 challenge that the client answers with an empty
        line, then 535."""
        try:
            fields = base64.b64decode(args[1], validate=True).split(b"\x01")
            user = fields[0].removeprefix(b"user=")
            token = fields[1].removeprefix(b"auth=Bearer ")
        except (IndexError, ValueError):
            return AuthResult(success=False, handled=False)
        if user == USER.encode() and token == TOKEN.encode():
            self.logins.append(("XOAUTH2", USER))
            return AuthResult(success=True, auth_data=LoginPassword(user, token))
        await server.challenge_auth(b'{"status":"401"}')
        return AuthResult(success=False, handled=False)

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
        if ok:
            self.logins.append((mechanism, USER))
        return AuthResult(success=ok, handled=False)


class MailServer:
    """aiosmtpd on 127.0.0.1 at a free port, in its own thread and event
    loop; stopped by the fixture."""

    def __init__(self, starttls=None, implicit=None, recorder=None, host="127.0.0.1", **options):
        self.recorder = recorder or Recorder()
        self.host = host
        self._starttls = starttls
        self._implicit = implicit
        self._options = options  # further arguments of aiosmtpd's SMTP
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)

    def _protocol(self):
        return SMTP(
            self.recorder,
            hostname="aiosmtpd.test",
            decode_data=False,
            authenticator=self.recorder.authenticate,
            auth_require_tls=False,
            tls_context=self._starttls,
            **self._options,
        )

    def start(self):
        self._thread.start()
        create = self._loop.create_server(self._protocol, host=self.host, port=0, ssl=self._implicit)
        self._server = asyncio.run_coroutine_threadsafe(create, self._loop).result(10)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    def stop(self):
        """Stops the server and its thread; once, however often called."""
        if self._loop.is_closed():
            return

        async def close():
            self._server.close()
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(close(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """Server TLS contexts: "trusted", a certificate for 127.0.0.1 signed by
    a test CA that is the trusted root of the whole test process
    (SSL_CERT_FILE), and "untrusted", a self-signed one; "ca" and "self"
    are the paths of the CA's and the self-signed certificate."""
    folder = tmp_path_factory.mktemp("certs")

    def openssl(*args):
        subprocess.run(
            ["openssl", *args], cwd=folder, check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60
        )

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=fvmail32 Python test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    (folder / "server.ext").write_text(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
    )
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "server.ext")
    # A certificate for 127.0.0.1 that no trusted authority signed.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.crt", "-days", "2",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
    os.environ["SSL_CERT_FILE"] = str(folder / "ca.crt")
    contexts = {"ca": str(folder / "ca.crt"), "self": str(folder / "self.crt"),
                "server_chain": str(folder / "server.crt"), "server_key": str(folder / "server.key")}
    for name, chain in (("trusted", "server"), ("untrusted", "self")):
        contexts[name] = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexts[name].load_cert_chain(folder / (chain + ".crt"), folder / (chain + ".key"))
    return contexts


def serve(request, **kwargs):
    """A MailServer with these arguments, stopped when the test ends."""
    server = MailServer(**kwargs).start()
    request.addfinalizer(server.stop)
    return server


@pytest.fixture
def server(request):
    """A plain server offering AUTH LOGIN, PLAIN and XOAUTH2."""
    return serve(request)


@pytest.fixture
def starttls_server(request, certificates):
    return serve(request, starttls=certificates["trusted"])


@pytest.fixture
def implicit_server(request, certificates):
    return serve(request, implicit=certificates["trusted"])


@pytest.fixture
def untrusted_server(request, certificates):
    """Implicit TLS with a self-signed certificate."""
    return serve(request, implicit=certificates["untrusted"])


@pytest.fixture
def closed_port():
    """A loopback port with no listener (a connect is refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def secure_client(port, tls, **options):
    """A client connected with TLS, or a skip when this library has no
    working secure channel."""
    try:
        return fvmail32.Client("127.0.0.1", port, tls=tls, timeout=10, **options)
    except fvmail32.FvMailError as error:
        if error.code == fvmail32.ERROR_SMTP_SECURE_INITIALIZE:
            pytest.skip("the library's secure channel is not available: %s" % error)
        raise


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class SocksProxy:
    """A SOCKS5 proxy (RFC 1928, no login) on loopback in a thread: it
    records each CONNECT request (address type, host, port) and relays to
    loopback only ("localhost" is 127.0.0.1; anything else is refused)."""

    def __init__(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.bind((host, 0))
        self._listener.listen(4)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self.url = "socks5://%s:%d" % ("[%s]" % host if ":" in host else host, self.port)
        self.requests = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _read(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(10)
                try:
                    self._serve(conn)
                except OSError:
                    pass

    def _serve(self, conn):
        version, count = self._read(conn, 2)
        self._read(conn, count)
        conn.sendall(b"\x05\x00")
        _, _, _, kind = self._read(conn, 4)
        if kind == 1:
            host = socket.inet_ntop(socket.AF_INET, self._read(conn, 4))
        elif kind == 4:
            host = socket.inet_ntop(socket.AF_INET6, self._read(conn, 16))
        else:
            host = self._read(conn, self._read(conn, 1)[0]).decode()
        port = int.from_bytes(self._read(conn, 2), "big")
        self.requests.append((kind, host, port))
        target = {"localhost": "127.0.0.1", "127.0.0.1": "127.0.0.1", "::1": "::1"}.get(host)
        if target is None:
            conn.sendall(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        with socket.create_connection((target, port), timeout=10) as upstream:
            conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38")
            upstream.settimeout(0.2)
            conn.settimeout(0.2)
            ends = 0
            while not self._stop.is_set() and ends == 0:
                for source, sink in ((conn, upstream), (upstream, conn)):
                    try:
                        data = source.recv(65536)
                    except socket.timeout:
                        continue
                    if not data:
                        ends += 1
                        break
                    sink.sendall(data)

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        self._listener.close()


@pytest.fixture
def socks_proxy(request):
    """A SOCKS5 proxy on 127.0.0.1, stopped when the test ends."""
    proxy = SocksProxy()
    request.addfinalizer(proxy.stop)
    return proxy
