"""fvmail32: the SMTP client library fvmail32 from Python, through ctypes.

    import fvmail32
    with fvmail32.Client("127.0.0.1", 587, tls="starttls") as client:
        client.hello()
        client.login("alice", password)
        client.send_message("alice@example.org", ["bob@example.org"], message)

The shared library is found through the environment variable
FVMAIL32_LIBRARY (its file), then the dynamic loader's usual search. Every
failure of the library raises FvMailError, which carries the error code, its
text and the server's last reply.
"""

from . import constants
from .client import MECHANISMS, Client, FvMailError, error_text, library, library_version

__version__ = "3.60.3640"

# The library's constants under their C names: fvmail32.ERROR_SMTP_TIMEOUT.
globals().update({name: value for name, value in vars(constants).items() if name.isupper()})

__all__ = ["Client", "FvMailError", "MECHANISMS", "error_text", "library", "library_version"]
__all__ += [name for name in vars(constants) if name.isupper()]
