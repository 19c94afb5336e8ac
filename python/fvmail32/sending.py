"""The transactions of a Client: smtplib's sendmail and send_message (each
recipient added on its own, the refused ones returned), and deliver (every
recipient or none)."""

from __future__ import annotations

import ctypes
import email.message
import os
import re
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence, Tuple, Union

from . import _library
from . import constants as C
from . import message as M
from ._text import ENCODING, encode
from .errors import (
    SMTPNotSupportedError,
    SMTPRecipientsRefused,
    SMTPSenderRefused,
    SMTPServerDisconnected,
)

if TYPE_CHECKING:
    from .client import Addresses, Client, Message

_WRITE_PIECE = 1 << 26  # bytes per SmtpWriteEx call (its count is a 32-bit INT)
_CONVERT = 1  # SmtpWriteEx mode: CR LF line ends, leading periods doubled
_NOTIFY = {"SUCCESS": C.SMTP_NOTIFY_SUCCESS, "FAILURE": C.SMTP_NOTIFY_FAILURE, "DELAY": C.SMTP_NOTIFY_DELAY}
_RETURN = {"FULL": C.SMTP_RETURN_MESSAGE, "HDRS": C.SMTP_RETURN_HEADERS}

Refused = Dict[str, Tuple[int, bytes]]


def _fix_eols(text: str) -> str:
    """smtplib's: every line end as CR LF."""
    return re.sub(r"(?:\r\n|\n|\r(?!\n))", "\r\n", text)


def _delivery_options(mail_options: Sequence[str], rcpt_options: Sequence[str]) -> int:
    """The SMTP_NOTIFY_/SMTP_RETURN_ bits for the DSN parameters among the
    options; SMTPNotSupportedError for a parameter the library cannot
    send."""
    bits = 0
    for option in mail_options:
        keyword, _, value = option.upper().partition("=")
        if keyword == "RET" and value in _RETURN:
            bits |= _RETURN[value]
        elif keyword == "SMTPUTF8" and not value:
            bits |= C.SMTP_DELIVER_SMTPUTF8
        elif keyword == "BODY" and value == "8BITMIME":
            bits |= C.SMTP_DELIVER_8BITMIME
        else:
            raise SMTPNotSupportedError(C.ERROR_SMTP_NOSUPPORT, text="this library cannot send the MAIL parameter %r"
                                        % option)
    for option in rcpt_options:
        keyword, _, value = option.upper().partition("=")
        words = value.split(",")
        if keyword == "NOTIFY" and words == ["NEVER"]:
            bits |= C.SMTP_NOTIFY_NEVER
        elif keyword == "NOTIFY" and all(word in _NOTIFY for word in words):
            for word in words:
                bits |= _NOTIFY[word]
        else:
            raise SMTPNotSupportedError(C.ERROR_SMTP_NOSUPPORT, text="this library cannot send the RCPT parameter %r"
                                        % option)
    return bits


def _encoded(client: "Client", text: Union[str, bytes], what: str) -> bytes:
    encoded = encode(text, what)
    assert encoded is not None
    return encoded


def _write(client: "Client", handle: int, data: bytes) -> None:
    """The message text, then the end-of-data marker; a last line without
    a line end gets one from the marker."""
    for start in range(0, len(data), _WRITE_PIECE):
        piece = data if len(data) <= _WRITE_PIECE else data[start : start + _WRITE_PIECE]
        client._check(client._lib.SmtpWriteEx(handle, piece, len(piece), _CONVERT), failed=-1, step="data")


def sendmail(client: "Client", from_addr: str, to_addrs: "Addresses", msg: Union[str, bytes],
             mail_options: Sequence[str] = (), rcpt_options: Sequence[str] = ()) -> Refused:
    client.ehlo_or_helo_if_needed()
    handle = client._require()
    if isinstance(msg, str):
        msg = _fix_eols(msg).encode("ascii")
    recipients = [to_addrs] if isinstance(to_addrs, str) else list(to_addrs)
    encoded = [_encoded(client, address, "recipient") for address in recipients]
    sender = _encoded(client, from_addr, "sender")
    delivery = _delivery_options(mail_options, rcpt_options)

    saved = None
    if delivery:
        previous = _library.DWORD(0)
        if not client._lib.SmtpGetDeliveryOptions(handle, ctypes.byref(previous)):
            raise client._error(cls=SMTPNotSupportedError)
        saved = previous.value
        if not client._lib.SmtpSetDeliveryOptions(handle, delivery):
            raise client._error(cls=SMTPNotSupportedError)
    try:
        return _transaction(client, handle, from_addr, sender, recipients, encoded, bytes(msg))
    finally:
        if saved is not None and client._handle == handle:
            client._lib.SmtpSetDeliveryOptions(handle, saved)


def _transaction(client: "Client", handle: int, from_addr: str, sender: bytes, recipients: List[str],
                 encoded: List[bytes], data: bytes) -> Refused:
    # SIZE= declares the bytes given, as smtplib does (when the server
    # offers SIZE).
    if client._lib.SmtpBeginMessageExA(handle, sender, min(len(data), 0xFFFFFFFF)) == C.SMTP_ERROR:
        error = client._error(step="sender")
        client._callback_error = None
        if isinstance(error, SMTPServerDisconnected):
            raise error
        raise client._error(error.code, cls=SMTPSenderRefused, sender=from_addr)
    refused: Refused = {}
    for address, raw in zip(recipients, encoded):
        if client._lib.SmtpAddRecipientA(handle, raw) != C.SMTP_ERROR:
            continue
        error = client._error()
        client._callback_error = None
        if isinstance(error, SMTPServerDisconnected):
            raise error
        code, text = client._last_reply()
        if error.reply_code is None or error.reply_code < 400:
            # Refused by the library itself (not an address it can send):
            # no reply of the server belongs to it.
            code, text = C.SMTP_ERROR, error.text.encode("utf-8", errors="replace")
        refused[address] = (code, text)
        if code == 421:
            raise client._error(error.code, cls=SMTPRecipientsRefused, recipients=refused)
    if len(refused) == len(recipients):
        client._lib.SmtpReset(handle)
        raise client._error(C.ERROR_SMTP_RECIPIENT, cls=SMTPRecipientsRefused, recipients=refused)
    _write(client, handle, data)
    client._check(client._lib.SmtpEndMessage(handle), step="data")
    return refused


def send_message(client: "Client", msg: email.message.Message, from_addr: Optional[str],
                 to_addrs: Optional["Addresses"], mail_options: Sequence[str], rcpt_options: Sequence[str]) -> Refused:
    client.ehlo_or_helo_if_needed()
    sender, recipients = M.envelope(msg, from_addr, to_addrs)
    if M.needs_smtputf8(sender, recipients):
        # As smtplib: SMTPUTF8 and BODY=8BITMIME on MAIL, and the header
        # fields in UTF-8, where the server offers SMTPUTF8.
        if not client.has_extn("smtputf8"):
            raise SMTPNotSupportedError(
                C.ERROR_SMTP_NOSUPPORT,
                text="One or more source or delivery addresses require internationalized email support,"
                " but the server does not advertise the required SMTPUTF8 capability",
            )
        return sendmail(client, sender, recipients, M.flatten(msg, utf8=True),
                        (*mail_options, "SMTPUTF8", "BODY=8BITMIME"), rcpt_options)
    return sendmail(client, sender, recipients, M.flatten(msg), mail_options, rcpt_options)


def deliver(client: "Client", sender: str, recipients: "Addresses", message: "Message") -> int:
    client.ehlo_or_helo_if_needed()
    handle = client._require()
    if isinstance(recipients, (str, bytes)):
        recipients = [recipients]
    encoded = [_encoded(client, r, "recipient") for r in recipients]
    if not encoded:
        raise ValueError("fvmail32: deliver needs at least one recipient")
    path = None
    if isinstance(message, os.PathLike):
        path = os.fsencode(message)
        size = os.stat(path).st_size
    else:
        if isinstance(message, str):
            data = message.encode(ENCODING)
        elif isinstance(message, (bytes, bytearray, memoryview)):
            data = bytes(message)
        else:
            raise TypeError("fvmail32: message must be bytes, str or a path")
        # The text, and the CR LF that the end of data adds to a last
        # line without one.
        size = len(data) + (0 if data.endswith(b"\n") else 2)

    client._check(client._lib.SmtpBeginMessageExA(handle, _encoded(client, sender, "sender"),
                                                  min(size, 0xFFFFFFFF)))
    for recipient in encoded:
        if client._lib.SmtpAddRecipientA(handle, recipient) == C.SMTP_ERROR:
            error = client._error()
            # The transaction ends here; a failed RSET changes nothing
            # about the refusal being reported.
            client._lib.SmtpReset(handle)
            client._callback_error = None
            raise error
    if path is not None:
        client._check(client._lib.SmtpAppendMessageA(handle, path))
    else:
        _write(client, handle, data)
    return client._check(client._lib.SmtpEndMessage(handle))
