"""The same script against Python's smtplib and against the module, each
against its own aiosmtpd server of the same configuration: what the server
received (command by command, the message byte for byte) and what each
raised must be the same."""

import smtplib
import ssl
from email.message import EmailMessage

import pytest
from aiosmtpd.smtp import AuthResult

import fvmail32
from conftest import PASSWORD, REFUSED, USER, serve

SENDER = "alice@example.org"
BOB = "bob@example.org"
CAROL = "carol@example.org"
REFUSED_SENDER = "spammer@example.org"
CLOSING_SENDER = "closer@example.org"  # the server drops the connection at its MAIL
RAW = b"From: alice@example.org\r\nSubject: raw\r\n\r\n.leading period\r\nlast line"


class Transcript:
    """aiosmtpd handler that writes down what the client did, in order:
    ("EHLO", name), ("AUTH", mechanism, user, accepted), ("MAIL", address,
    parameters), ("RCPT", address, parameters), ("DATA", bytes, encrypted),
    ("QUIT",). RSET is left out: the library begins every transaction with
    RSET, smtplib sends it after a refusal; neither changes what is
    delivered. ESMTP parameter keywords are case-insensitive (smtplib sends
    "size="), so they are written in capitals."""

    def __init__(self):
        self.log = []

    @staticmethod
    def _parameters(options):
        return tuple("".join((keyword.upper(), equals, value))
                     for keyword, equals, value in (option.partition("=") for option in options))

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        self.log.append(("EHLO", hostname))
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.log.append(("MAIL", address, self._parameters(mail_options)))
        if address == CLOSING_SENDER:
            server.transport.abort()
            return "250 OK"
        if address == REFUSED_SENDER:
            return "553 5.7.1 Sender refused"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.log.append(("RCPT", address, self._parameters(rcpt_options)))
        if address == REFUSED:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        encrypted = server.transport.get_extra_info("ssl_object") is not None
        self.log.append(("DATA", envelope.original_content, encrypted))
        return "250 2.0.0 Stored"

    async def handle_QUIT(self, server, session, envelope):
        self.log.append(("QUIT",))
        return "221 Bye"

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
        self.log.append(("AUTH", mechanism, auth_data.login.decode(), ok))
        return AuthResult(success=ok, handled=False)


def message_with_cc_and_bcc():
    msg = EmailMessage()
    msg["From"] = "Alice <%s>" % SENDER
    msg["To"] = "Bob <%s>" % BOB
    msg["Cc"] = CAROL
    msg["Bcc"] = "dave@example.org"
    msg["Subject"] = "Cc and Bcc"
    msg.set_content(".a line that begins with a period\nand another\n")
    return msg


def message_from_utf8_address():
    msg = EmailMessage()
    msg["From"] = "jörg@example.org"
    msg["To"] = BOB
    msg["Subject"] = "Grüße"
    msg.set_content("Hallo\n")
    return msg


def resent_message():
    msg = EmailMessage()
    msg["From"] = SENDER
    msg["To"] = BOB
    msg["Subject"] = "resent"
    msg["Resent-Date"] = "Mon, 01 Jan 2024 10:00:00 +0000"
    msg["Resent-From"] = "Carol <%s>" % CAROL
    msg["Resent-Sender"] = "relay@example.org"
    msg["Resent-To"] = "dave@example.org"
    msg["Resent-Bcc"] = "erin@example.org"
    msg.set_content("forwarded\n")
    return msg


def trusting(certificates, name):
    return ssl.create_default_context(cafile=certificates[name])


# name: (options, script, expected exception class name or None). Options:
# "starttls" (the server offers STARTTLS), "upgrade" (the client means to
# use it), others are aiosmtpd's. A script gets the connected client and
# the certificates; what it returns is compared too.
CASES = {
    "EmailMessage with Cc and Bcc": (
        {},
        lambda smtp, certs: (smtp.login(USER, PASSWORD) and None, smtp.send_message(message_with_cc_and_bcc())),
        None,
    ),
    "resent message (Resent-Sender, Resent-To, Resent-Bcc)": (
        {},
        lambda smtp, certs: smtp.send_message(resent_message()),
        None,
    ),
    "envelope given to send_message": (
        {},
        lambda smtp, certs: smtp.send_message(message_with_cc_and_bcc(), "bounce@example.org", [CAROL]),
        None,
    ),
    "sendmail of a str": (
        {},
        lambda smtp, certs: smtp.sendmail(SENDER, BOB, "Subject: str\n\n..two periods\nlast\n"),
        None,
    ),
    "sendmail, one refused recipient of three": (
        {},
        lambda smtp, certs: smtp.sendmail(SENDER, [BOB, REFUSED, CAROL], RAW),
        None,
    ),
    "every recipient refused": (
        {},
        lambda smtp, certs: smtp.sendmail(SENDER, [REFUSED], RAW),
        "SMTPRecipientsRefused",
    ),
    "refused sender": (
        {},
        lambda smtp, certs: smtp.sendmail(REFUSED_SENDER, [BOB], RAW),
        "SMTPSenderRefused",
    ),
    "wrong password": (
        {},
        lambda smtp, certs: smtp.login(USER, "wrong"),
        "SMTPAuthenticationError",
    ),
    "server that closes": (
        {},
        lambda smtp, certs: smtp.sendmail(CLOSING_SENDER, [BOB], RAW),
        "SMTPServerDisconnected",
    ),
    "STARTTLS with a cafile": (
        {"starttls": True, "upgrade": True},
        lambda smtp, certs: (
            smtp.starttls(context=trusting(certs, "ca")) and None,
            smtp.login(USER, PASSWORD) and None,
            smtp.sendmail(SENDER, [BOB], RAW),
        ),
        None,
    ),
    "STARTTLS, the cafile does not hold the server's CA": (
        {"starttls": True, "upgrade": True},
        lambda smtp, certs: smtp.starttls(context=trusting(certs, "self")),
        "SSLCertVerificationError",
    ),
    "STARTTLS, the server does not offer it": (
        {"upgrade": True},
        lambda smtp, certs: smtp.starttls(context=trusting(certs, "ca")),
        "SMTPNotSupportedError",
    ),
    "SMTPUTF8 address, the server does not offer it": (
        {},
        lambda smtp, certs: smtp.send_message(message_from_utf8_address()),
        "SMTPNotSupportedError",
    ),
    "SMTPUTF8 address, the server offers it": (
        {"enable_SMTPUTF8": True},
        lambda smtp, certs: smtp.send_message(message_from_utf8_address()),
        None,
    ),
}

# Where the module does not (yet) do what smtplib does, the case says what
# it does instead: (exception class name, what the server receives).
DIFFERENCES = {}


def run(connect, port, script, certificates):
    """(what the script returned, the exception it raised or None)."""
    try:
        with connect(port) as smtp:
            return script(smtp, certificates), None
    except Exception as error:  # what each raised is compared
        return None, error


def smtplib_client(port, upgrade):
    return smtplib.SMTP("127.0.0.1", port, local_hostname="client.test", timeout=10)


def fvmail32_client(port, upgrade):
    # The one difference in the calls: the library upgrades in the EHLO
    # after the greeting, so a STARTTLS client says so when it connects.
    return fvmail32.Client("127.0.0.1", port, local_hostname="client.test", timeout=10,
                           tls="starttls" if upgrade else None)


@pytest.mark.parametrize("name", CASES)
def test_same_script_same_server_bytes_same_exceptions(request, certificates, name):
    options, script, raised = CASES[name]
    upgrade = options.get("upgrade", False)
    # AUTH LOGIN only: smtplib would choose PLAIN, the module's login()
    # LOGIN.
    server_options = {key: value for key, value in options.items() if key not in ("starttls", "upgrade")}
    server_options["auth_exclude_mechanism"] = ["PLAIN"]
    if options.get("starttls"):
        server_options["starttls"] = certificates["trusted"]
    outcomes = {}
    for implementation, connect in (("smtplib", smtplib_client), ("fvmail32", fvmail32_client)):
        transcript = Transcript()
        server = serve(request, recorder=transcript, **server_options)
        result, error = run(lambda port: connect(port, upgrade), server.port, script, certificates)
        server.stop()  # every command the client sent is in the log now
        outcomes[implementation] = (result, error, transcript.log)

    theirs, ours = outcomes["smtplib"], outcomes["fvmail32"]
    # The script did what the case says with smtplib itself.
    assert (type(theirs[1]).__name__ if theirs[1] else None) == raised, theirs[1]
    assert theirs[2], "the server saw nothing"

    if name in DIFFERENCES:
        expected_class, expected_log = DIFFERENCES[name]
        assert type(ours[1]).__name__ == expected_class, ours[1]
        assert isinstance(ours[1], getattr(smtplib, expected_class))
        assert ours[2] == expected_log
        return

    if raised is None:
        assert ours[1] is None, ours[1]
        assert ours[0] == theirs[0]
    else:
        assert type(ours[1]).__name__ == raised, ours[1]
        # Code written for smtplib (or ssl) catches it.
        assert isinstance(ours[1], type(theirs[1])), (type(ours[1]).__mro__, type(theirs[1]))
    assert ours[2] == theirs[2]
