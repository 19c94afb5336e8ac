"""smtplib's rules for sending an email.message.Message: the envelope from
its header fields, and the bytes sent (Bcc and Resent-Bcc removed, CR LF
line ends)."""

from __future__ import annotations

import copy
import email.generator
import email.message
import email.utils
import io
from typing import List, Optional, Sequence, Tuple, Union

Addresses = Union[str, Sequence[str]]


def envelope(
    msg: email.message.Message, from_addr: Optional[str], to_addrs: Optional[Addresses]
) -> Tuple[str, List[str]]:
    """The envelope sender and recipients: the given ones, or from the
    header as smtplib takes them (Sender before From; To, Bcc and Cc; the
    Resent- fields of a resent message, of which there may be one block)."""
    resent = msg.get_all("Resent-Date")
    if resent is None:
        prefix = ""
    elif len(resent) == 1:
        prefix = "Resent-"
    else:
        raise ValueError("message has more than one 'Resent-' header block")
    if from_addr is None:
        field = msg[prefix + "Sender"] if (prefix + "Sender") in msg else msg[prefix + "From"]
        from_addr = email.utils.getaddresses([field])[0][1]
    if to_addrs is None:
        fields = [f for f in (msg[prefix + "To"], msg[prefix + "Bcc"], msg[prefix + "Cc"]) if f is not None]
        recipients = [pair[1] for pair in email.utils.getaddresses(fields)]
    elif isinstance(to_addrs, str):
        recipients = [to_addrs]
    else:
        recipients = list(to_addrs)
    return from_addr, recipients


def needs_smtputf8(from_addr: str, recipients: Sequence[str]) -> bool:
    """True when an address is not ASCII (only SMTPUTF8 can carry it)."""
    return not all(address.isascii() for address in (from_addr, *recipients))


def flatten(msg: email.message.Message, utf8: bool = False) -> bytes:
    """The message as sent: without Bcc and Resent-Bcc, CR LF line ends;
    with utf8, header fields in UTF-8 (for SMTPUTF8), as smtplib does."""
    sent = copy.copy(msg)
    del sent["Bcc"]
    del sent["Resent-Bcc"]
    with io.BytesIO() as out:
        if utf8:
            email.generator.BytesGenerator(out, policy=msg.policy.clone(utf8=True)).flatten(sent, linesep="\r\n")
        else:
            email.generator.BytesGenerator(out).flatten(sent, linesep="\r\n")
        return out.getvalue()
