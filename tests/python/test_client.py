"""The Python module against aiosmtpd on 127.0.0.1: messages byte for byte
(plain, STARTTLS, implicit TLS), each login mechanism, refusals as
FvMailError with code and reply, the context manager, events."""

import os
import re
import subprocess
import sys

import pytest

import fvmail32
from conftest import PASSWORD, REFUSED, TOKEN, USER, secure_client

SENDER = "alice@example.org"
BOB = "bob@example.org"
CAROL = "carol@example.org"
# A message as the server must store it: CR LF line ends, and lines that
# begin with periods as they were (the library doubles them, the server
# removes the doubling).
STORED = b"From: alice@example.org\r\nSubject: test\r\n\r\n.\r\n..two\r\n.\r\nsmile \xe2\x98\xba\r\nlast"


def connect(server, **options):
    return fvmail32.Client("127.0.0.1", server.port, timeout=10, **options)


def file_holding(folder, data):
    path = folder / "message.eml"
    path.write_bytes(data)
    return path


# form: (the message as given, what the server stores)
MESSAGES = {
    "bytes": (lambda tmp: STORED, STORED + b"\r\n"),
    "bytes ending in CR LF": (lambda tmp: STORED + b"\r\n", STORED + b"\r\n"),
    "bytes with LF": (lambda tmp: STORED.replace(b"\r\n", b"\n") + b"\n", STORED + b"\r\n"),
    "str": (lambda tmp: STORED.decode().replace("\r\n", "\n"), STORED + b"\r\n"),
    # A file goes as SmtpAppendMessage sends it, and arrives as given too.
    "path": (lambda tmp: file_holding(tmp, STORED.replace(b"\r\n", b"\n") + b"\n"), STORED + b"\r\n"),
    "path without a final line end": (lambda tmp: file_holding(tmp, STORED), STORED + b"\r\n"),
    "empty bytes": (lambda tmp: b"", b""),
    "empty file": (lambda tmp: file_holding(tmp, b""), b""),
}


@pytest.mark.parametrize("form", MESSAGES)
def test_plain_message_arrives_byte_exact(server, tmp_path, form):
    given, stored = MESSAGES[form]
    with connect(server) as client:
        assert client.hello("client.test") == 250
        assert client.extensions & fvmail32.SMTP_OPTION_AUTHLOGIN
        assert not client.secure
        assert client.deliver(SENDER, [BOB, CAROL], given(tmp_path)) == 250
        assert client.last_reply_text() == "2.0.0 Stored"
    assert server.recorder.messages == [(SENDER, [BOB, CAROL], stored, None)]
    assert server.recorder.quits == 1


@pytest.mark.parametrize("tls", ["starttls", "implicit"])
def test_secure_message_arrives_byte_exact(request, tls):
    server = request.getfixturevalue(tls + "_server")
    with secure_client(server.port, tls) as client:
        assert client.hello("client.test") == 250
        assert client.secure
        info = client.security_info()
        assert info["protocol"] in (fvmail32.SECURITY_PROTOCOL_TLS12, fvmail32.SECURITY_PROTOCOL_TLS13)
        assert info["certificate_status"] == fvmail32.SECURITY_CERTIFICATE_VALID
        assert "fvmail32 Python test CA" in info["issuer"]
        assert client.login(USER, PASSWORD) == 235
        assert client.deliver(SENDER, BOB, STORED) == 250
    [(sender, recipients, data, version)] = server.recorder.messages
    assert (sender, recipients, data) == (SENDER, [BOB], STORED + b"\r\n")
    assert version in ("TLSv1.2", "TLSv1.3")
    assert server.recorder.logins == [("LOGIN", USER)]


def test_unverified_certificate_is_refused_unless_accepted(untrusted_server):
    with pytest.raises(fvmail32.FvMailError) as caught:
        secure_client(untrusted_server.port, "implicit")
    assert caught.value.code == fvmail32.ERROR_SMTP_SECURE_CERTIFICATE
    with secure_client(untrusted_server.port, "implicit", accept_unverified=True) as client:
        assert client.hello("client.test") == 250
        info = client.security_info()
        assert info["certificate_status"] == fvmail32.SECURITY_CERTIFICATE_UNTRUSTED
    assert untrusted_server.recorder.quits == 1


def test_starttls_not_offered_stops_before_any_secret(server):
    with secure_client(server.port, "starttls") as client:
        with pytest.raises(fvmail32.FvMailError) as caught:
            client.hello("client.test")
        assert caught.value.code == fvmail32.ERROR_SMTP_SECURE_CONTEXT
        assert not client.connected
    assert server.recorder.logins == [] and server.recorder.messages == []
    assert server.recorder.quits == 1


# mechanism, secret, the login the server records (None: refused)
LOGINS = [
    ("login", PASSWORD, "LOGIN"),
    ("login", "wrong", None),
    ("plain", PASSWORD, "PLAIN"),
    ("plain", "wrong", None),
    ("xoauth2", TOKEN, "XOAUTH2"),
    ("xoauth2", "expired-token", None),
    ("auto", PASSWORD, "PLAIN"),  # PLAIN when offered
]


@pytest.mark.parametrize("mechanism, secret, recorded", LOGINS)
def test_login_mechanisms(server, mechanism, secret, recorded):
    if mechanism != "login" and not hasattr(fvmail32.library(), "SmtpAuthenticateUserExA"):
        pytest.skip("this library has no SmtpAuthenticateUserEx (AUTH LOGIN only)")
    with connect(server) as client:
        client.hello("client.test")
        if recorded:
            assert client.login(USER, secret, mechanism) == 235
        else:
            with pytest.raises(fvmail32.FvMailError) as caught:
                client.login(USER, secret, mechanism)
            assert caught.value.code == fvmail32.ERROR_SMTP_AUTHFAILED
            assert caught.value.reply_code == 535
    assert server.recorder.logins == ([(recorded, USER)] if recorded else [])


def test_refused_recipient_raises_with_code_and_reply_and_sends_nothing(server):
    with connect(server) as client:
        client.hello("client.test")
        with pytest.raises(fvmail32.FvMailError) as caught:
            client.deliver(SENDER, [BOB, REFUSED], STORED)
        error = caught.value
        assert (error.code, error.name) == (fvmail32.ERROR_SMTP_RECIPIENT, "ERROR_SMTP_RECIPIENT")
        assert error.text == fvmail32.error_text(fvmail32.ERROR_SMTP_RECIPIENT) != ""
        assert (error.reply_code, error.reply) == (550, "5.1.1 No such user here")
        assert "550 5.1.1 No such user here" in str(error)
        assert server.recorder.messages == []
        # The transaction was reset: the next message goes through alone.
        assert client.deliver(SENDER, CAROL, b"Subject: next\r\n\r\nok") == 250
    assert server.recorder.messages == [(SENDER, [CAROL], b"Subject: next\r\n\r\nok\r\n", None)]


def test_context_manager_disconnects_on_exception(server):
    with pytest.raises(KeyError):
        with connect(server) as client:
            client.hello("client.test")
            handle = client.handle
            raise KeyError("application failure")
    assert server.recorder.quits == 1
    assert not client.connected
    # The library released the client: the handle is no longer live.
    assert fvmail32.library().SmtpGetTimeout(handle) == -1
    assert fvmail32.library().SmtpGetLastError() == fvmail32.ERROR_SMTP_HANDLE
    with pytest.raises(fvmail32.FvMailError) as caught:
        client.hello("client.test")
    assert caught.value.code == fvmail32.ERROR_SMTP_HANDLE


def test_connect_failures_raise_the_library_error(closed_port):
    cases = [("127.0.0.1", closed_port, fvmail32.ERROR_SMTP_CONNECT), ("", 25, fvmail32.ERROR_SMTP_HOSTNAME)]
    for host, port, code in cases:
        with pytest.raises(fvmail32.FvMailError) as caught:
            fvmail32.Client(host, port, timeout=5)
        assert caught.value.code == code
        assert caught.value.reply is None


def test_arguments_that_c_would_wrap_or_cut_are_refused(server):
    for port in (server.port + 2**32, -1, 65536):
        with pytest.raises(fvmail32.FvMailError) as caught:
            fvmail32.Client("127.0.0.1", port, timeout=5)
        assert caught.value.code == fvmail32.ERROR_SMTP_PARAMETER
    with connect(server) as client:
        client.hello("client.test")
        with pytest.raises(ValueError):
            client.deliver(SENDER, ["bob@example.org\0.evil.example"], STORED)
        with pytest.raises(fvmail32.FvMailError) as caught:
            client.timeout = 2**32 + 5
        assert caught.value.code == fvmail32.ERROR_SMTP_PARAMETER
        assert client.timeout == 10
    assert server.recorder.messages == []
    assert server.recorder.quits == 1  # the one client that connected


def test_verify_gives_the_servers_address(server):
    with connect(server) as client:
        client.hello("client.test")
        assert client.verify("Bob <bob@example.org>") == (250, BOB)
        with pytest.raises(fvmail32.FvMailError) as caught:
            client.verify("ghost@example.org")
        assert (caught.value.code, caught.value.reply_code) == (fvmail32.ERROR_SMTP_MAILBOX, 550)


def test_events_reach_python_callbacks(server, tmp_path):
    seen = []
    with connect(server) as client:
        client.on_event(fvmail32.SMTP_EVENT_COMMAND | fvmail32.SMTP_EVENT_PROGRESS, lambda *e: seen.append(e))
        client.hello("client.test")
        assert seen == [(fvmail32.SMTP_EVENT_COMMAND, 0)]
        seen.clear()
        client.deliver(SENDER, BOB, file_holding(tmp_path, b"Subject: big\n\n" + (b"x" * 99 + b"\n") * 15))
        # RSET, MAIL, RCPT, DATA, the end of data; three blocks of 512 bytes.
        commands = [e for e in seen if e[0] == fvmail32.SMTP_EVENT_COMMAND]
        progress = [e for e in seen if e[0] == fvmail32.SMTP_EVENT_PROGRESS]
        assert len(commands) == 5 and len(progress) == 3
        with pytest.raises(fvmail32.FvMailError):
            client.verify("ghost@example.org")
        assert seen[-1] == (fvmail32.SMTP_EVENT_COMMAND, fvmail32.ERROR_SMTP_MAILBOX)

        client.on_event(fvmail32.SMTP_EVENT_PROGRESS, None)
        seen.clear()
        client.deliver(SENDER, BOB, file_holding(tmp_path, b"Subject: big\n\n" + (b"x" * 99 + b"\n") * 15))
        assert {e[0] for e in seen} == {fvmail32.SMTP_EVENT_COMMAND}


def test_callback_exception_is_raised_by_the_call(server):
    def failing(event, error):
        raise ValueError("handler bug")

    with connect(server) as client:
        client.on_event(fvmail32.SMTP_EVENT_COMMAND, failing)
        with pytest.raises(ValueError, match="handler bug"):
            client.command("NOOP")
        client.on_event(fvmail32.SMTP_EVENT_COMMAND, None)
        assert client.command("NOOP") == 250


def test_constants_match_the_header():
    header = open(os.environ["FVMAIL32_HEADER"]).read()
    defined = {
        name: int(value, 0)
        for name, value in re.findall(
            r"^#define ((?:ERROR_SMTP|SMTP|SECURITY|IPPORT)_\w+|INVALID_CLIENT) \(?(-?(?:0x[0-9A-Fa-f]+|\d+))\)?",
            header,
            re.M,
        )
    }
    ours = [name for name in dir(fvmail32.constants) if name.isupper() and name != "ERROR_NAMES"]
    assert len(ours) > 60
    assert [name for name in ours if name not in defined] == []
    assert {name: getattr(fvmail32, name) for name in ours} == {name: defined[name] for name in ours}


def test_version_matches_the_library():
    assert fvmail32.__version__ == "%d.%d.%d" % fvmail32.library_version()


def test_library_named_by_the_variable_must_exist(tmp_path):
    environment = dict(os.environ, FVMAIL32_LIBRARY=str(tmp_path / "libnothing.so"))
    run = subprocess.run(
        [sys.executable, "-c", "import fvmail32; fvmail32.library()"],
        env=environment,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert run.returncode != 0
    assert "FVMAIL32_LIBRARY" in run.stderr and "libnothing.so" in run.stderr


def test_a_message_arrives_through_a_socks_proxy_that_resolves_the_name(server, socks_proxy):
    with fvmail32.Client("localhost", server.port, timeout=10, proxy=socks_proxy.url) as client:
        assert client.deliver(SENDER, [BOB], STORED) == 250
    assert server.recorder.messages == [(SENDER, [BOB], STORED + b"\r\n", None)]
    assert socks_proxy.requests == [(3, "localhost", server.port)]
    # The proxy was for that connect only: the next goes directly.
    with connect(server) as client:
        assert client.hello("client.test") == 250
    assert len(socks_proxy.requests) == 1


def test_bad_proxy_text_is_a_parameter_error_and_sends_nothing(server, socks_proxy):
    for text in ("socks5://:1080", "socks5://127.0.0.1:65536", "localhost:%d" % socks_proxy.port):
        with pytest.raises(fvmail32.FvMailError) as caught:
            fvmail32.Client("localhost", server.port, timeout=5, proxy=text)
        assert caught.value.code == fvmail32.ERROR_SMTP_PARAMETER
    assert socks_proxy.requests == []
    assert server.recorder.quits == 0


def test_a_proxy_refusal_is_a_connect_error(socks_proxy):
    with pytest.raises(fvmail32.FvMailError) as caught:
        fvmail32.Client("mail.example", 25, timeout=5, proxy=socks_proxy.url)
    assert caught.value.code == fvmail32.ERROR_SMTP_CONNECT
    assert socks_proxy.requests == [(3, "mail.example", 25)]


def test_a_server_on_ipv6_loopback_directly_and_through_a_proxy(request):
    from conftest import SocksProxy, have_ipv6_loopback, serve

    if not have_ipv6_loopback():
        print("skipped: ::1 is not configured on this machine")
        pytest.skip("::1 is not configured on this machine")
    server = serve(request, host="::1")
    with fvmail32.Client("::1", server.port, timeout=10) as client:
        assert client.deliver(SENDER, [BOB], STORED) == 250
    proxy = SocksProxy("::1")
    request.addfinalizer(proxy.stop)
    with fvmail32.Client("[::1]", server.port, timeout=10, proxy=proxy.url) as client:
        assert client.deliver(SENDER, [CAROL], STORED) == 250
    assert [message[1] for message in server.recorder.messages] == [[BOB], [CAROL]]
    assert proxy.requests == [(4, "::1", server.port)]
