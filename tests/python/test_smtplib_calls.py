"""The module's smtplib-shaped parts that the side-by-side script does not
reach: trust per client, the owning thread, esmtp_features, exception
attributes, options the library cannot send, the earlier send_message."""

import os
import smtplib
import ssl
import subprocess
import threading
from email.message import EmailMessage

import pytest

import fvmail32
from conftest import REFUSED, USER

SENDER = "alice@example.org"
BOB = "bob@example.org"


def hashed_folder(folder, certificate):
    """A folder that holds certificate under its hashed name, as
    SSL_CERT_DIR and capath want it."""
    folder.mkdir()
    subject_hash = subprocess.run(
        ["openssl", "x509", "-hash", "-noout", "-in", certificate],
        check=True, capture_output=True, text=True, timeout=60,
    ).stdout.strip()
    (folder / (subject_hash + ".0")).write_bytes(open(certificate, "rb").read())
    return str(folder)


def handshake(port, **trust):
    """True when an implicit-TLS client with this trust verifies the
    server; False when the certificate is refused."""
    try:
        with fvmail32.Client("127.0.0.1", port, tls="implicit", timeout=10, **trust) as client:
            return client.hello("client.test") == 250
    except fvmail32.SSLCertVerificationError as error:
        assert error.code == fvmail32.ERROR_SMTP_SECURE_CERTIFICATE
        assert isinstance(error, ssl.SSLError)
        return False


# (environment: SSL_CERT_FILE, SSL_CERT_DIR; the client's trust; whether
# the server signed by the test CA and the self-signed one are accepted).
# "ca" and "self" are the two certificates, "ca-folder" and "self-folder"
# folders holding them, "nowhere" a file that does not exist.
TRUST = [
    (("ca", None), {}, (True, False)),
    (("ca", None), {"cafile": "self"}, (False, True)),
    (("nowhere", "ca-folder"), {}, (True, False)),
    (("nowhere", "ca-folder"), {"cafile": "self"}, (False, True)),
    (("ca", None), {"capath": "self-folder"}, (False, True)),
    (("nowhere", None), {"capath": "ca-folder"}, (True, False)),
    (("ca", None), {"context": "self"}, (False, True)),
    (("nowhere", None), {"context": "ca"}, (True, False)),
    (("ca", None), {"context": "none"}, (True, True)),
]


@pytest.mark.parametrize("environment, trust, accepted", TRUST)
def test_a_client_trusts_its_own_certificates_only(
    monkeypatch, tmp_path, certificates, implicit_server, untrusted_server, environment, trust, accepted
):
    paths = {
        "ca": certificates["ca"],
        "self": certificates["self"],
        "ca-folder": hashed_folder(tmp_path / "ca-folder", certificates["ca"]),
        "self-folder": hashed_folder(tmp_path / "self-folder", certificates["self"]),
        "nowhere": str(tmp_path / "nowhere.pem"),
    }
    file, folder = environment
    monkeypatch.setenv("SSL_CERT_FILE", paths[file])
    if folder:
        monkeypatch.setenv("SSL_CERT_DIR", paths[folder])
    else:
        monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path / "no-folder"))
    options = {}
    for key, value in trust.items():
        if key == "context" and value == "none":
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            options["context"] = context
        elif key == "context":
            options["context"] = ssl.create_default_context(cafile=paths[value])
        else:
            options[key] = paths[value]
    before = dict(os.environ)
    assert (handshake(implicit_server.port, **options), handshake(untrusted_server.port, **options)) == accepted
    # The process's own locations are back as they were.
    assert dict(os.environ) == before


def test_starttls_trusts_the_context_given_to_starttls(starttls_server, certificates):
    # The test CA is the process's trust: a context that does not hold it
    # refuses the server, one that does accepts it.
    with fvmail32.Client("127.0.0.1", starttls_server.port, tls="starttls", timeout=10) as client:
        with pytest.raises(fvmail32.SSLCertVerificationError):
            client.starttls(context=ssl.create_default_context(cafile=certificates["self"]))
    with fvmail32.Client("127.0.0.1", starttls_server.port, tls="starttls", timeout=10) as client:
        code, _ = client.starttls(cafile=certificates["ca"])
        assert code == 250 and client.secure
        assert client.sendmail(SENDER, BOB, b"Subject: tls\r\n\r\nok") == {}
        with pytest.raises(fvmail32.SMTPNotSupportedError):
            client.starttls()
    assert starttls_server.recorder.messages[0][3] in ("TLSv1.2", "TLSv1.3")


def test_a_client_used_from_another_thread_says_so(server):
    caught = []
    with fvmail32.Client("127.0.0.1", server.port, timeout=10) as client:

        def other():
            try:
                client.sendmail(SENDER, [BOB], b"Subject: x\r\n\r\nx")
            except fvmail32.FvMailError as error:
                caught.append(error)

        thread = threading.Thread(target=other)
        thread.start()
        thread.join(30)
        assert not thread.is_alive()
        # Its own thread goes on using it.
        assert client.sendmail(SENDER, [BOB], b"Subject: y\r\n\r\ny") == {}
    [error] = caught
    assert error.code == fvmail32.ERROR_SMTP_NOTOWNER
    assert "thread that connected it" in str(error)
    assert [m[2] for m in server.recorder.messages] == [b"Subject: y\r\n\r\ny\r\n"]


def test_esmtp_features_after_ehlo_only(server):
    with fvmail32.Client("127.0.0.1", server.port, "client.test", timeout=10) as client:
        assert client.esmtp_features == {} and not client.does_esmtp
        code, text = client.ehlo()
        assert code == 250 and text.startswith(b"aiosmtpd.test")
        assert client.does_esmtp
        features = client.esmtp_features
        assert {"size", "8bitmime", "auth"} <= set(features)
        assert features["auth"].split() == ["LOGIN", "PLAIN", "XOAUTH2"]
        assert "starttls" not in features
        assert client.has_extn("SIZE") and not client.has_extn("starttls")
        assert client.helo()[0] == 250
        assert client.esmtp_features == {} and not client.does_esmtp


def test_exceptions_carry_the_library_error_and_smtplib_attributes(server, closed_port):
    with pytest.raises(smtplib.SMTPConnectError) as caught:
        fvmail32.Client("127.0.0.1", closed_port, timeout=5)
    assert isinstance(caught.value, fvmail32.FvMailError) and isinstance(caught.value, OSError)
    assert caught.value.code == fvmail32.ERROR_SMTP_CONNECT and caught.value.smtp_code == -1

    with fvmail32.Client("127.0.0.1", server.port, timeout=10) as client:
        with pytest.raises(smtplib.SMTPAuthenticationError) as caught:
            client.login(USER, "wrong")
        error = caught.value
        assert (error.code, error.smtp_code, error.reply_code) == (fvmail32.ERROR_SMTP_AUTHFAILED, 535, 535)
        assert error.text == fvmail32.error_text(fvmail32.ERROR_SMTP_AUTHFAILED) != ""
        assert error.smtp_error == error.reply.encode()

        with pytest.raises(smtplib.SMTPRecipientsRefused) as caught:
            client.sendmail(SENDER, [REFUSED], b"Subject: x\r\n\r\nx")
        assert caught.value.code == fvmail32.ERROR_SMTP_RECIPIENT
        assert caught.value.recipients == {REFUSED: (550, b"5.1.1 No such user here")}
        assert caught.value.args == (caught.value.recipients,)
    assert server.recorder.messages == []


def test_options_the_library_cannot_send_are_refused_before_mail(server):
    with fvmail32.Client("127.0.0.1", server.port, timeout=10) as client:
        for mail_options, rcpt_options in ((["MT-PRIORITY=3"], []), ([], ["ORCPT=rfc822;bob@example.org"])):
            with pytest.raises(smtplib.SMTPNotSupportedError):
                client.sendmail(SENDER, [BOB], b"Subject: x\r\n\r\nx", mail_options, rcpt_options)
        # DSN parameters go through the delivery options, which need the
        # server's DSN (aiosmtpd offers none).
        with pytest.raises(smtplib.SMTPNotSupportedError):
            client.sendmail(SENDER, [BOB], b"Subject: x\r\n\r\nx", ["RET=HDRS"], ["NOTIFY=SUCCESS,FAILURE"])
        assert client.sendmail(SENDER, [BOB], b"Subject: y\r\n\r\ny") == {}
    assert [m[2] for m in server.recorder.messages] == [b"Subject: y\r\n\r\ny\r\n"]


def test_send_message_refuses_two_resent_blocks(server):
    msg = EmailMessage()
    msg["From"] = SENDER
    msg["To"] = BOB
    msg["Resent-Date"] = "Mon, 01 Jan 2024 10:00:00 +0000"
    msg["Resent-Date"] = "Tue, 02 Jan 2024 10:00:00 +0000"
    with fvmail32.Client("127.0.0.1", server.port, timeout=10) as client:
        with pytest.raises(ValueError, match="Resent-"):
            client.send_message(msg)
    assert server.recorder.messages == []


def test_the_earlier_send_message_form_still_delivers(server):
    with fvmail32.Client("127.0.0.1", server.port, timeout=10) as client:
        with pytest.warns(DeprecationWarning, match="deliver"):
            assert client.send_message(SENDER, [BOB], b"Subject: old\r\n\r\nform") == 250
    assert server.recorder.messages == [(SENDER, [BOB], b"Subject: old\r\n\r\nform\r\n", None)]


def test_starttls_needs_a_starttls_client(server):
    with fvmail32.Client("127.0.0.1", server.port, timeout=10) as client:
        with pytest.raises(smtplib.SMTPNotSupportedError, match="tls='starttls'"):
            client.starttls()
        assert client.sendmail(SENDER, BOB, b"Subject: plain\r\n\r\nstill usable") == {}
