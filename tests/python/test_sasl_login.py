"""Client.login's challenge-response and token mechanisms against aiosmtpd
with a handler that plays the server's side of CRAM-MD5 (RFC 2195),
SCRAM-SHA-256 and its -PLUS form with tls-unique (RFC 7677, RFC 5929), OAUTHBEARER (RFC 7628) and EXTERNAL (RFC 4422), with Python's own
hashlib and hmac."""

import base64
import hashlib
import hmac
import os
import ssl

import pytest
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

import fvmail32
from conftest import PASSWORD, TOKEN, USER, Recorder, secure_client, serve

ITERATIONS = 4096


def _attributes(message):
    return dict(part.split("=", 1) for part in message.split(","))


class SaslRecorder(Recorder):
    """Recorder with the further mechanisms; `binding` is the TLS server
    end point binding (SHA-256 of the server's certificate) when the server
    offers SCRAM-SHA-256-PLUS."""

    def __init__(self, binding=None):
        super().__init__()
        self.binding = binding
        self.gs2_headers = []
        self.salt = os.urandom(16)
        self.salted = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), self.salt, ITERATIONS)

    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<1896.697170952@aiosmtpd.test>"
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False, handled=True)
        user, _, digest = response.partition(b" ")
        expected = hmac.new(PASSWORD.encode(), challenge, hashlib.md5).hexdigest().encode()
        ok = user == USER.encode() and hmac.compare_digest(digest, expected)
        if ok:
            self.logins.append(("CRAM-MD5", USER))
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user, b""))

    async def _scram(self, server, args, plus):
        first = base64.b64decode(args[1]) if len(args) > 1 else await server.challenge_auth(b"")
        if first is MISSING:
            return AuthResult(success=False, handled=True)
        first = first.decode()
        cbind_flag, authzid, bare = first.split(",", 2)
        gs2_header = first[: len(first) - len(bare)]
        self.gs2_headers.append(gs2_header)
        # RFC 5802: "y" from a client while the server offers -PLUS means
        # the offer was changed on the way; "p=" is for -PLUS only.
        if (cbind_flag == "y" and self.binding) or (cbind_flag.startswith("p=") != plus):
            return AuthResult(success=False, handled=False)
        fields = _attributes(bare)
        nonce = fields["r"] + base64.b64encode(os.urandom(18)).decode()
        server_first = "r=%s,s=%s,i=%d" % (nonce, base64.b64encode(self.salt).decode(), ITERATIONS)
        final = await server.challenge_auth(server_first)
        if final is MISSING:
            return AuthResult(success=False, handled=True)
        final = final.decode()
        without_proof, _, proof = final.rpartition(",p=")
        binding = gs2_header.encode() + (self._binding_of(server, cbind_flag[2:]) if plus else b"")
        sent = _attributes(without_proof)
        if sent.get("c") != base64.b64encode(binding).decode() or sent.get("r") != nonce:
            return AuthResult(success=False, handled=False)
        auth_message = ("%s,%s,%s" % (bare, server_first, without_proof)).encode()
        client_key = hmac.new(self.salted, b"Client Key", hashlib.sha256).digest()
        stored_key = hashlib.sha256(client_key).digest()
        signature = hmac.new(stored_key, auth_message, hashlib.sha256).digest()
        recovered = bytes(a ^ b for a, b in zip(base64.b64decode(proof), signature))
        if fields.get("n") != USER or not hmac.compare_digest(hashlib.sha256(recovered).digest(), stored_key):
            return AuthResult(success=False, handled=False)
        server_key = hmac.new(self.salted, b"Server Key", hashlib.sha256).digest()
        verifier = hmac.new(server_key, auth_message, hashlib.sha256).digest()
        if await server.challenge_auth("v=" + base64.b64encode(verifier).decode()) is MISSING:
            return AuthResult(success=False, handled=True)
        self.logins.append(("SCRAM-SHA-256-PLUS" if plus else "SCRAM-SHA-256", USER))
        return AuthResult(success=True, auth_data=LoginPassword(USER.encode(), b""))

    def _binding_of(self, server, name):
        """The server's side of the binding the client named: tls-unique
        from Python's own TLS object, tls-server-end-point as given."""
        if name == "tls-unique":
            ssl_object = server.transport.get_extra_info("ssl_object")
            return ssl_object.get_channel_binding("tls-unique") if ssl_object is not None else b""
        return self.binding if name == "tls-server-end-point" else b""

    async def auth_SCRAM__SHA__256(self, server, args):
        return await self._scram(server, args, plus=False)

    async def auth_SCRAM__SHA__256__PLUS(self, server, args):
        return await self._scram(server, args, plus=True)

    async def auth_OAUTHBEARER(self, server, args):
        message = base64.b64decode(args[1]) if len(args) > 1 else b""
        parts = message.split(b"\x01")
        if parts[0].startswith(b"n,a=" + USER.encode()) and b"auth=Bearer " + TOKEN.encode() in parts:
            self.logins.append(("OAUTHBEARER", USER))
            return AuthResult(success=True, auth_data=LoginPassword(USER.encode(), b""))
        # RFC 7628: the error in JSON; the client answers with ^A.
        if await server.challenge_auth(b'{"status":"invalid_token"}') != b"\x01":
            return AuthResult(success=False, handled=True)
        return AuthResult(success=False, handled=False)

    async def auth_EXTERNAL(self, server, args):
        authzid = base64.b64decode(args[1]) if len(args) > 1 and args[1] != "=" else b""
        self.logins.append(("EXTERNAL", authzid.decode()))
        return AuthResult(success=True, auth_data=LoginPassword(authzid, b""))


def _login_or_error(client, secret, mechanism):
    try:
        return client.login(USER, secret, mechanism)
    except fvmail32.FvMailError as error:
        return error.code


# mechanism, secret, result (the reply code or the error), the login recorded
PLAIN_CONNECTION = [
    ("cram-md5", PASSWORD, 235, "CRAM-MD5"),
    ("CRAM-MD5", "wrong", fvmail32.ERROR_SMTP_AUTHFAILED, None),
    ("scram-sha-256", PASSWORD, 235, "SCRAM-SHA-256"),
    ("scram-sha-256", "wrong", fvmail32.ERROR_SMTP_AUTHFAILED, None),
    # Offered here, but a binding needs TLS.
    ("scram-sha-256-plus", PASSWORD, fvmail32.ERROR_SMTP_SECURE_CONTEXT, None),
    ("oauthbearer", TOKEN, 235, "OAUTHBEARER"),
    ("oauthbearer", "expired-token", fvmail32.ERROR_SMTP_AUTHFAILED, None),
    ("external", "", 235, "EXTERNAL"),
    # SCRAM first, and never PLAIN or LOGIN in the clear.
    ("auto", PASSWORD, 235, "SCRAM-SHA-256"),
]


@pytest.fixture
def sasl_server(request):
    return serve(request, recorder=SaslRecorder())


def _needs_ex():
    if not hasattr(fvmail32.library(), "SmtpAuthenticateUserExA"):
        pytest.skip("this library has no SmtpAuthenticateUserEx (AUTH LOGIN only)")


@pytest.mark.parametrize("mechanism, secret, result, recorded", PLAIN_CONNECTION)
def test_mechanisms_on_a_plain_connection(sasl_server, mechanism, secret, result, recorded):
    _needs_ex()
    with fvmail32.Client("127.0.0.1", sasl_server.port, timeout=10) as client:
        client.hello("client.test")
        features = client.esmtp_features["auth"].split()
        assert {"CRAM-MD5", "SCRAM-SHA-256", "SCRAM-SHA-256-PLUS", "OAUTHBEARER", "EXTERNAL"} <= set(features)
        assert _login_or_error(client, secret, mechanism) == result
    if recorded == "EXTERNAL":
        assert sasl_server.recorder.logins == [("EXTERNAL", USER)]
    else:
        assert sasl_server.recorder.logins == ([(recorded, USER)] if recorded else [])
    if mechanism == "auto":
        # The client can bind, the offer had -PLUS, but not over TLS: "n".
        assert sasl_server.recorder.gs2_headers == ["n,,"]


def test_unknown_name_is_refused_before_anything_is_sent(sasl_server):
    with fvmail32.Client("127.0.0.1", sasl_server.port, timeout=10) as client:
        with pytest.raises(ValueError):
            client.login(USER, PASSWORD, "scram-sha-1")
    assert sasl_server.recorder.logins == []


@pytest.fixture
def tls12_plus_server(request, certificates):
    """STARTTLS with TLS 1.2 (where Python's ssl module gives the tls-unique
    binding), SCRAM-SHA-256-PLUS bound to the channel (or to the
    certificate, for a client that sends tls-server-end-point); without
    -PLUS in the offer when the test's parameter says so."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificates["server_chain"], certificates["server_key"])
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    with open(certificates["server_chain"], "rb") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read().decode())
    recorder = SaslRecorder(binding=hashlib.sha256(der).digest())
    exclude = ["SCRAM-SHA-256-PLUS"] if getattr(request, "param", False) else []
    return serve(request, starttls=context, recorder=recorder, auth_exclude_mechanism=exclude)


def test_scram_plus_binds_to_the_tls_channel(tls12_plus_server):
    _needs_ex()
    for mechanism in ("scram-sha-256-plus", "auto"):
        with secure_client(tls12_plus_server.port, "starttls") as client:
            assert client.login(USER, PASSWORD, mechanism) == 235
    assert tls12_plus_server.recorder.logins == [("SCRAM-SHA-256-PLUS", USER)] * 2
    assert tls12_plus_server.recorder.gs2_headers == ["p=tls-unique,,"] * 2


@pytest.mark.parametrize("tls12_plus_server", [True], indirect=True)
def test_an_offer_without_plus_over_tls_sends_y_which_a_binding_server_refuses(tls12_plus_server):
    _needs_ex()
    with secure_client(tls12_plus_server.port, "starttls") as client:
        assert _login_or_error(client, PASSWORD, "scram-sha-256") == fvmail32.ERROR_SMTP_AUTHFAILED
    assert tls12_plus_server.recorder.gs2_headers == ["y,,"]
    assert tls12_plus_server.recorder.logins == []
