"""The exceptions of the module: FvMailError for every failure of the
library, and subclasses with smtplib's names that also derive from
smtplib's (and ssl's) class of that name, so that code written for
smtplib catches them."""

from __future__ import annotations

import smtplib
import ssl
from typing import Callable, Dict, Optional, Tuple, Type

from . import constants as C

from ._text import ENCODING as _ENCODING

# Set by the client module: the library's text for an error code.
error_text: Callable[[int], str] = lambda code: ""


class FvMailError(smtplib.SMTPException):
    """A failed library call; an OSError, as smtplib's exceptions are.

    code        the library's error code (ERROR_SMTP_...)
    name        its name ("ERROR_SMTP_RECIPIENT"), or None for an unknown code
    text        its text from the library
    reply       the last reply the server gave on this connection, or None
    reply_code  that reply's code, or None
    """

    code: int
    name: Optional[str]
    text: str
    reply: Optional[str]
    reply_code: Optional[int]

    def __init__(
        self, code: int, text: Optional[str] = None, reply: Optional[str] = None, reply_code: Optional[int] = None
    ) -> None:
        self.code = code
        self.name = C.ERROR_NAMES.get(code)
        self.text = error_text(code) if text is None else text
        self.reply = reply
        self.reply_code = reply_code
        message = "%s (%d): %s" % (self.name or "error", code, self.text)
        if reply:
            message += "; server: %s%s" % ("%d " % reply_code if reply_code else "", reply)
        self._message = message
        # OSError's own constructor: smtplib's subclasses take other
        # arguments, set below as smtplib sets them.
        OSError.__init__(self, message)
        if isinstance(self, smtplib.SMTPResponseException):
            # smtplib's attributes: the reply's code (-1 without one) and
            # text as bytes (the library's text when the server gave none).
            self.smtp_code = reply_code if reply_code else -1
            self.smtp_error = (reply if reply else self.text).encode(_ENCODING, errors="replace")
            self.args = (self.smtp_code, self.smtp_error)

    def __str__(self) -> str:
        return self._message


class SMTPServerDisconnected(FvMailError, smtplib.SMTPServerDisconnected):
    """The connection is closed (by the server, or not made yet)."""


class SMTPNotSupportedError(FvMailError, smtplib.SMTPNotSupportedError):
    """The server or the library does not offer what the call needs."""


class SMTPConnectError(FvMailError, smtplib.SMTPConnectError):
    """The connection or its greeting failed."""


class SMTPAuthenticationError(FvMailError, smtplib.SMTPAuthenticationError):
    """The server refused the login."""


class SMTPDataError(FvMailError, smtplib.SMTPDataError):
    """The server refused the message data."""


class SMTPSenderRefused(FvMailError, smtplib.SMTPSenderRefused):
    """The server refused the envelope sender; sender holds it."""

    sender: str

    def __init__(self, code: int, sender: str, **details: object) -> None:
        super().__init__(code, **details)  # type: ignore[arg-type]
        self.sender = sender
        self.args = (self.smtp_code, self.smtp_error, sender)


class SMTPRecipientsRefused(FvMailError, smtplib.SMTPRecipientsRefused):
    """The server refused every recipient; recipients maps each address to
    (reply code, reply text as bytes), as smtplib's does."""

    recipients: Dict[str, Tuple[int, bytes]]

    def __init__(self, code: int, recipients: Dict[str, Tuple[int, bytes]], **details: object) -> None:
        super().__init__(code, **details)  # type: ignore[arg-type]
        self.recipients = recipients
        self.args = (recipients,)


class SSLCertVerificationError(FvMailError, ssl.SSLCertVerificationError):
    """The server's certificate failed validation (as ssl raises it)."""


# Errors that mean the connection is gone, whatever the call.
_DISCONNECTED = {C.ERROR_SMTP_CLOSED, C.ERROR_SMTP_READ, C.ERROR_SMTP_WRITE, C.ERROR_SMTP_HANDLE}
_BY_CODE: Dict[int, Type[FvMailError]] = {
    C.ERROR_SMTP_AUTHFAILED: SMTPAuthenticationError,
    C.ERROR_SMTP_NOSUPPORT: SMTPNotSupportedError,
    C.ERROR_SMTP_SECURE_CERTIFICATE: SSLCertVerificationError,
}
# The class of a failure by the step it happened in.
_BY_STEP: Dict[str, Type[FvMailError]] = {
    "connect": SMTPConnectError,
    "data": SMTPDataError,
}


def error_class(code: int, step: Optional[str] = None) -> Type[FvMailError]:
    """The exception class for error code in step ("connect", "sender",
    "data" or None)."""
    if code in _DISCONNECTED:
        return SMTPServerDisconnected
    if code in _BY_CODE:
        return _BY_CODE[code]
    return _BY_STEP.get(step or "", FvMailError)
