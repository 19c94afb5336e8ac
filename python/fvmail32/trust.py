"""What a client trusts: its own certificate file and folder, or those of
the process.

On Linux the library's certificate module reads the trusted roots from
the locations named by SSL_CERT_FILE and SSL_CERT_DIR when it checks a
server's certificate, which happens inside the call that makes the TLS
handshake (the connect of implicit TLS, the EHLO that upgrades with
STARTTLS). A client with its own locations therefore sets both variables
around those calls, and every secure client makes its handshake under one
lock, so that a client without its own locations never sees another's.
A client given only a file trusts that file alone: the folder variable
then names a folder that does not exist (inside a private temporary
folder, so that nobody can create it), and likewise for the file when only
a folder is given.
"""

from __future__ import annotations

import atexit
import contextlib
import os
import shutil
import ssl
import tempfile
import threading
from typing import Iterator, Optional, Tuple

FILE_VARIABLE = "SSL_CERT_FILE"
DIR_VARIABLE = "SSL_CERT_DIR"

_lock = threading.RLock()
_private: Optional[str] = None


def _private_folder() -> str:
    """A folder of this process that only its user can write (mode 0700)."""
    global _private
    with _lock:
        if _private is None:
            _private = tempfile.mkdtemp(prefix="fvmail32-trust-")
        return _private


def _nowhere(kind: str) -> str:
    return os.path.join(_private_folder(), "no-" + kind)


class Trust:
    """The trust locations of one client: None for both (the process's
    own), or a file and/or a folder that are the only ones."""

    def __init__(self, cafile: Optional[str] = None, capath: Optional[str] = None) -> None:
        self.cafile = os.fspath(cafile) if cafile is not None else None
        self.capath = os.fspath(capath) if capath is not None else None
        self._owned: Optional[str] = None

    @classmethod
    def from_context(cls, context: ssl.SSLContext) -> Tuple["Trust", bool]:
        """The trust of an ssl.SSLContext, and whether it verifies at all
        (False for verify_mode CERT_NONE). The certificates it loaded from
        files or data (get_ca_certs) become a file of this client, the only
        trusted roots; a context without any (one that trusts the system's
        locations) leaves the process's trust as it is."""
        verifies = context.verify_mode != ssl.CERT_NONE
        certificates = context.get_ca_certs(binary_form=True)
        if not certificates:
            return cls(), verifies
        handle, path = tempfile.mkstemp(prefix="context-", suffix=".pem", dir=_private_folder())
        with os.fdopen(handle, "w") as out:
            for der in certificates:
                out.write(ssl.DER_cert_to_PEM_cert(der))
        trust = cls(cafile=path)
        trust._owned = path
        return trust, verifies

    @property
    def own(self) -> bool:
        return self.cafile is not None or self.capath is not None

    def release(self) -> None:
        """Removes a file this object wrote."""
        path, self._owned = self._owned, None
        if path is not None:
            with contextlib.suppress(OSError):
                os.unlink(path)

    @contextlib.contextmanager
    def applied(self) -> Iterator[None]:
        """Runs the block (a call that may make a TLS handshake) with this
        trust, under the lock every secure client's handshake takes."""
        with _lock:
            if not self.own:
                yield
                return
            saved = {name: os.environ.get(name) for name in (FILE_VARIABLE, DIR_VARIABLE)}
            os.environ[FILE_VARIABLE] = self.cafile if self.cafile is not None else _nowhere("file")
            os.environ[DIR_VARIABLE] = self.capath if self.capath is not None else _nowhere("folder")
            try:
                yield
            finally:
                for name, value in saved.items():
                    if value is None:
                        os.environ.pop(name, None)
                    else:
                        os.environ[name] = value


def _remove_private_folder() -> None:
    if _private is not None:
        shutil.rmtree(_private, ignore_errors=True)


atexit.register(_remove_private_folder)
