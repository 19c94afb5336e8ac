"""Client: one SMTP connection through the library, and FvMailError, the
one exception its failures raise."""

import ctypes
import os
import sys

from . import _library
from . import constants as C

_ENCODING = "mbcs" if sys.platform == "win32" else "utf-8"
_TEXT_BUFFER = 4096  # the library's longest reply text, terminator included
_WRITE_PIECE = 1 << 26  # bytes per SmtpWriteEx call (its count is a 32-bit INT)

# Login mechanisms by name; LOGIN is SmtpAuthenticateUser, the others need
# SmtpAuthenticateUserEx.
MECHANISMS = {
    "login": C.SMTP_AUTH_LOGIN,
    "plain": C.SMTP_AUTH_PLAIN,
    "xoauth2": C.SMTP_AUTH_XOAUTH2,
    "auto": C.SMTP_AUTH_AUTO,
}

_lib = None


def library():
    """The loaded library (loaded on first use)."""
    global _lib
    if _lib is None:
        _lib = _library.load()
    return _lib


def _encode(text, what):
    """text as the A functions take it; a NUL would cut it short in C."""
    if text is None:
        return None
    if isinstance(text, str):
        text = text.encode(_ENCODING)
    elif not isinstance(text, bytes):
        raise TypeError("fvmail32: %s must be str or bytes, not %s" % (what, type(text).__name__))
    if b"\0" in text:
        raise ValueError("fvmail32: %s holds a NUL character" % what)
    return text


def _integer(value, what, low, high):
    """value for an integer argument; ctypes would wrap one out of range (a
    port of 2**32 + 25 would become 25)."""
    if not isinstance(value, int) or not low <= value <= high:
        raise FvMailError(C.ERROR_SMTP_PARAMETER, text="%s must be an integer from %d to %d" % (what, low, high))
    return value


def _decode(raw):
    return raw.decode(_ENCODING, errors="replace")


def error_text(code):
    """The library's text for an error code ("" when it has none)."""
    buffer = ctypes.create_string_buffer(_TEXT_BUFFER)
    length = library().SmtpGetErrorStringA(code, buffer, len(buffer))
    return _decode(buffer.raw[:length])


class FvMailError(Exception):
    """A failed library call.

    code        the library's error code (ERROR_SMTP_...)
    name        its name ("ERROR_SMTP_RECIPIENT"), or None for an unknown code
    text        its text from the library
    reply       the last reply the server gave on this connection, or None
    reply_code  that reply's code, or None
    """

    def __init__(self, code, text=None, reply=None, reply_code=None):
        self.code = code
        self.name = C.ERROR_NAMES.get(code)
        self.text = error_text(code) if text is None else text
        self.reply = reply
        self.reply_code = reply_code
        message = "%s (%d): %s" % (self.name or "error", code, self.text)
        if reply:
            message += "; server: %s%s" % ("%d " % reply_code if reply_code else "", reply)
        super().__init__(message)


def library_version():
    """The library's version as (major, minor, build)."""
    lib = library()
    data = _library.INITDATAA()
    data.dwSize = ctypes.sizeof(data)
    if not lib.SmtpInitializeA(None, ctypes.byref(data)):
        raise FvMailError(lib.SmtpGetLastError())
    lib.SmtpUninitialize()
    return (data.dwVersionMajor, data.dwVersionMinor, data.dwVersionBuild)


class Client:
    """One connection to a mail server, used from the thread that made it.

    Client(host, port, ...) connects at once (see connect); Client() waits
    for connect(). As a context manager it disconnects (QUIT) on leaving
    the block, also when the block raised.
    """

    def __init__(self, host=None, port=0, **options):
        self._lib = library()
        self._handle = C.INVALID_CLIENT
        self._initialized = False
        self._handlers = {}
        self._trampoline = None
        self._callback_error = None
        self._tls = None
        if host is not None:
            self.connect(host, port, **options)

    # ---- connection ----

    def connect(self, host, port=0, *, tls=None, timeout=0, accept_unverified=False, options=0):
        """Connects and reads the greeting.

        tls                None (plain), "starttls" (upgraded by hello(),
                           which fails with ERROR_SMTP_SECURE_CONTEXT and
                           disconnects when the server does not offer it)
                           or "implicit" (TLS before the greeting)
        port               0: 25, or 465 with tls="implicit"
        timeout            seconds for each wait (0: the library's 60)
        accept_unverified  go on with a server certificate that fails
                           validation (off unless asked for)
        options            further SMTP_OPTION_... connect bits
        """
        if self._handle != C.INVALID_CLIENT:
            raise RuntimeError("fvmail32: this client is already connected")
        # STARTTLS is required: the library sends nothing but the greeting
        # commands before it (and hello() checks the result as well).
        bits = {None: 0, "starttls": C.SMTP_OPTION_SECURE | C.SMTP_OPTION_SECURE_REQUIRED}
        bits["implicit"] = C.SMTP_OPTION_SECURE | C.SMTP_OPTION_SECURE_NOEXT
        if tls not in bits:
            raise ValueError("fvmail32: tls must be None, 'starttls' or 'implicit'")
        options |= bits[tls]
        if accept_unverified:
            options |= C.SMTP_OPTION_ACCEPT_UNVERIFIED
        host = _encode(host, "host")
        port = _integer(port, "port", 0, 65535)
        timeout = _integer(timeout, "timeout", 0, 2**31 - 1)
        options = _integer(options, "options", 0, 2**32 - 1)
        if not self._initialized:
            data = _library.INITDATAA()
            data.dwSize = ctypes.sizeof(data)
            if not self._lib.SmtpInitializeA(None, ctypes.byref(data)):
                raise FvMailError(self._lib.SmtpGetLastError())
            self._initialized = True
        handle = self._lib.SmtpConnectExA(host, port, timeout, options)
        if handle == C.INVALID_CLIENT:
            error = FvMailError(self._lib.SmtpGetLastError())
            self._uninitialize()
            raise error
        self._handle = handle
        self._tls = tls
        return self

    @property
    def connected(self):
        """True from connect() until close()."""
        return self._handle != C.INVALID_CLIENT

    @property
    def handle(self):
        """The library's client handle (INVALID_CLIENT when not connected)."""
        return self._handle

    def close(self):
        """Disconnects (ends a message in progress, QUIT) and releases the
        client. Safe to call more than once."""
        handle, self._handle = self._handle, C.INVALID_CLIENT
        if handle != C.INVALID_CLIENT:
            self._lib.SmtpDisconnect(handle)
        self._uninitialize()
        self._raise_callback_error()

    disconnect = close

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        try:
            self.close()
        except BaseException:
            # The block's own exception says more than a callback's.
            if exc_type is None:
                raise
        return False

    def _uninitialize(self):
        if self._initialized:
            self._initialized = False
            self._lib.SmtpUninitialize()

    # ---- calls and errors ----

    def _require(self):
        if self._handle == C.INVALID_CLIENT:
            raise FvMailError(C.ERROR_SMTP_HANDLE, text="the client is not connected")
        return self._handle

    def _raise_callback_error(self):
        error, self._callback_error = self._callback_error, None
        if error is not None:
            raise error

    def _error(self, code=None):
        """FvMailError for the failure just reported (the last error unless
        code is given), with the server's last reply."""
        if code is None:
            code = self._lib.SmtpGetLastError()
        reply = reply_code = None
        if self._handle != C.INVALID_CLIENT:
            reply = self.last_reply_text() or None
            result = self._lib.SmtpGetResultCode(self._handle)
            reply_code = result if result > 0 else None
        return FvMailError(code, reply=reply, reply_code=reply_code)

    def _check(self, result, failed=C.SMTP_ERROR):
        """result, or FvMailError when it is the failure value. An exception
        raised by an event callback during the call is raised here."""
        if result == failed:
            error = self._error()
            self._callback_error = None
            raise error
        self._raise_callback_error()
        return result

    def last_reply_text(self):
        """The text of the server's last reply, its lines folded into one."""
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER)
        length = self._lib.SmtpGetResultStringA(self._require(), buffer, len(buffer))
        return _decode(buffer.raw[:length]).strip()

    @property
    def last_reply_code(self):
        """The code of the server's last reply."""
        return self._lib.SmtpGetResultCode(self._require())

    @property
    def timeout(self):
        """Seconds for each wait; values above 600 are stored as 600."""
        return self._check(self._lib.SmtpGetTimeout(self._require()))

    @timeout.setter
    def timeout(self, seconds):
        self._check(self._lib.SmtpSetTimeout(self._require(), _integer(seconds, "timeout", 0, 2**31 - 1)))

    # ---- the conversation ----

    def command(self, command, parameter=None):
        """Sends one command line and returns the reply code (100 to 399)."""
        return self._check(
            self._lib.SmtpCommandA(self._require(), _encode(command, "command"), _encode(parameter, "parameter"))
        )

    def hello(self, domain=None, extended=True):
        """EHLO (or HELO when extended is False), and the STARTTLS upgrade
        of a client connected with tls="starttls". Returns the reply code."""
        result = self._lib.SmtpHelloExA(self._require(), _encode(domain, "domain"), bool(extended))
        if self._tls == "starttls" and (result == C.SMTP_ERROR or not self.secure):
            # The caller asked for an encrypted conversation: nothing more
            # (credentials, the message) is sent in the clear.
            error = self._error(None if result == C.SMTP_ERROR else C.ERROR_SMTP_SECURE_CONTEXT)
            self._callback_error = None
            self.close()
            raise error
        return self._check(result)

    @property
    def extensions(self):
        """The SMTP_OPTION_... bits of the extensions the server offered to
        EHLO."""
        options = _library.DWORD(0)
        self._check(self._lib.SmtpGetExtendedOptions(self._require(), ctypes.byref(options)), failed=0)
        return options.value

    @property
    def secure(self):
        """True when the connection is encrypted (False where the library
        cannot tell)."""
        info = self.security_info()
        return info is not None and info["protocol"] != C.SECURITY_PROTOCOL_NONE

    def security_info(self):
        """What the secure connection negotiated, as a dict (protocol,
        cipher_strength, certificate_status, issuer, subject, ...); every
        value zero or None on a plain connection. None when the library
        cannot report it."""
        if not hasattr(self._lib, "SmtpGetSecurityInformationA"):
            return None
        info = _library.SECURITYINFOA()
        info.dwSize = ctypes.sizeof(info)
        self._check(self._lib.SmtpGetSecurityInformationA(self._require(), ctypes.byref(info)), failed=0)

        def text(raw):
            return _decode(raw) if raw else None

        return {
            "protocol": info.dwProtocol,
            "cipher": info.dwCipher,
            "cipher_strength": info.dwCipherStrength,
            "hash": info.dwHash,
            "hash_strength": info.dwHashStrength,
            "key_exchange": info.dwKeyExchange,
            "certificate_status": info.dwCertStatus,
            "issuer": text(info.lpszCertIssuer),
            "subject": text(info.lpszCertSubject),
        }

    def login(self, user, password, mechanism="login"):
        """Logs in. mechanism: "login" (AUTH LOGIN), and where the library
        has SmtpAuthenticateUserEx also "plain", "xoauth2" (password is the
        access token) and "auto". Returns the reply code (235)."""
        key = mechanism.lower()
        if key not in MECHANISMS:
            raise ValueError("fvmail32: unknown login mechanism %r" % mechanism)
        handle = self._require()
        user, password = _encode(user, "user"), _encode(password, "password")
        if key == "login":
            return self._check(self._lib.SmtpAuthenticateUserA(handle, user, password))
        if not hasattr(self._lib, "SmtpAuthenticateUserExA"):
            raise FvMailError(C.ERROR_SMTP_OPTION, text="this library logs in with AUTH LOGIN only")
        return self._check(self._lib.SmtpAuthenticateUserExA(handle, user, password, MECHANISMS[key]))

    def _address_query(self, function, address):
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER)
        code = self._check(function(self._require(), _encode(address, "address"), buffer, len(buffer)))
        return code, (_decode(buffer.value) or None)

    def verify(self, address):
        """VRFY: returns (reply code, the address the server gave or None)."""
        return self._address_query(self._lib.SmtpVerifyAddressA, address)

    def expand(self, address):
        """EXPN: returns (reply code, the first address the server gave or
        None)."""
        return self._address_query(self._lib.SmtpExpandAddressA, address)

    def send_message(self, sender, recipients, message):
        """Sends one message and returns the final reply code (250).

        recipients  one address (str) or several (a list); when the server
                    refuses any of them the transaction is reset and
                    nothing is sent
        message     the whole message (header, empty line, body) as bytes
                    or str, or a path (os.PathLike) to a file, which the
                    library sends as SmtpAppendMessage does, raising
                    SMTP_EVENT_PROGRESS after each block; either arrives
                    as it is (line ends as CR LF; a last line without one
                    gets it); leading periods are doubled on the way and
                    removed by the server
        """
        handle = self._require()
        if isinstance(recipients, (str, bytes)):
            recipients = [recipients]
        recipients = [_encode(r, "recipient") for r in recipients]
        if not recipients:
            raise ValueError("fvmail32: send_message needs at least one recipient")
        path = None
        if isinstance(message, os.PathLike):
            path = os.fsencode(message)
            size = os.stat(path).st_size
        else:
            if isinstance(message, str):
                data = message.encode(_ENCODING)
            elif isinstance(message, (bytes, bytearray, memoryview)):
                data = bytes(message)
            else:
                raise TypeError("fvmail32: message must be bytes, str or a path")
            # The text, and the CR LF that the end of data adds to a last
            # line without one.
            size = len(data) + (0 if data.endswith(b"\n") else 2)

        self._check(self._lib.SmtpBeginMessageExA(handle, _encode(sender, "sender"), min(size, 0xFFFFFFFF)))
        for recipient in recipients:
            if self._lib.SmtpAddRecipientA(handle, recipient) == C.SMTP_ERROR:
                error = self._error()
                # The transaction ends here; a failed RSET changes nothing
                # about the refusal being reported.
                self._lib.SmtpReset(handle)
                self._callback_error = None
                raise error
        if path is not None:
            self._check(self._lib.SmtpAppendMessageA(handle, path))
        else:
            for start in range(0, len(data), _WRITE_PIECE):
                piece = data if len(data) <= _WRITE_PIECE else data[start : start + _WRITE_PIECE]
                self._check(self._lib.SmtpWriteEx(handle, piece, len(piece), 1), failed=-1)
        return self._check(self._lib.SmtpEndMessage(handle))

    # ---- events ----

    def on_event(self, events, callback):
        """Calls callback(event, error) for each SMTP_EVENT_... bit in
        events (None removes it). Callbacks run inside the library's calls,
        on this thread; an exception a callback raises is raised by the call
        it ran in, once that call has returned."""
        handle = self._require()
        if self._trampoline is None:
            self._trampoline = _library.SMTPEVENTPROC(self._dispatch)
        for bit in range(32):
            if events & (1 << bit):
                if callback is None:
                    self._handlers.pop(1 << bit, None)
                else:
                    self._handlers[1 << bit] = callback
        procedure = self._trampoline if callback else _library.SMTPEVENTPROC()  # NULL removes
        self._check(self._lib.SmtpRegisterEvent(handle, events, procedure, 0))

    def _dispatch(self, handle, event, error, param):
        callback = self._handlers.get(event)
        if callback is None:
            return
        try:
            callback(event, error)
        except BaseException as exception:  # raised again after the call
            if self._callback_error is None:
                self._callback_error = exception
