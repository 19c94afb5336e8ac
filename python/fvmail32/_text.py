"""Text as the library's A functions take and give it."""

from __future__ import annotations

import sys
from typing import Optional, Union

ENCODING = "mbcs" if sys.platform == "win32" else "utf-8"


def encode(text: Union[str, bytes, None], what: str) -> Optional[bytes]:
    """text for an LPCSTR argument; a NUL would cut it short in C."""
    if text is None:
        return None
    if isinstance(text, str):
        text = text.encode(ENCODING)
    elif not isinstance(text, bytes):
        raise TypeError("fvmail32: %s must be str or bytes, not %s" % (what, type(text).__name__))
    if b"\0" in text:
        raise ValueError("fvmail32: %s holds a NUL character" % what)
    return text


def decode(raw: bytes) -> str:
    return raw.decode(ENCODING, errors="replace")
