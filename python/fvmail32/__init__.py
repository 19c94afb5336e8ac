"""fvmail32: the SMTP client library fvmail32 from Python, through ctypes,
with the calls and exceptions of smtplib where the two overlap.

    import fvmail32
    from email.message import EmailMessage

    with fvmail32.Client("127.0.0.1", 587, tls="starttls", cafile="ca.pem") as client:
        client.login("alice", password)
        refused = client.send_message(message)       # an EmailMessage

The shared library is found through the environment variable
FVMAIL32_LIBRARY (its file), then the dynamic loader's usual search. Every
failure of the library raises FvMailError (an smtplib.SMTPException), or
one of its subclasses with smtplib's names, which carry the error code, its
text and the server's last reply.
"""

from . import constants
from .client import MECHANISMS, Client, error_text, library, library_version
from .errors import (
    FvMailError,
    SMTPAuthenticationError,
    SMTPConnectError,
    SMTPDataError,
    SMTPNotSupportedError,
    SMTPRecipientsRefused,
    SMTPSenderRefused,
    SMTPServerDisconnected,
    SSLCertVerificationError,
)

__version__ = "3.60.3640"

# The library's constants under their C names: fvmail32.ERROR_SMTP_TIMEOUT.
globals().update({name: value for name, value in vars(constants).items() if name.isupper()})

__all__ = ["Client", "FvMailError", "MECHANISMS", "error_text", "library", "library_version"]
__all__ += ["SMTPAuthenticationError", "SMTPConnectError", "SMTPDataError", "SMTPNotSupportedError",
            "SMTPRecipientsRefused", "SMTPSenderRefused", "SMTPServerDisconnected", "SSLCertVerificationError"]
__all__ += [name for name in vars(constants) if name.isupper()]
