"""Client: one SMTP connection through the library, with the calls of
smtplib.SMTP where the two overlap."""

from __future__ import annotations

import ctypes
import email.message
import math
import os
import ssl
import threading
import warnings
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union, overload

from . import _library
from . import constants as C
from . import errors, sending
from .errors import FvMailError, SMTPNotSupportedError, SMTPServerDisconnected
from ._text import ENCODING as _ENCODING
from ._text import decode as _decode
from ._text import encode as _encode
from .trust import Trust

_TEXT_BUFFER = 4096  # the library's longest reply text, terminator included

# Login mechanisms by name; LOGIN is SmtpAuthenticateUser, the others need
# SmtpAuthenticateUserEx.
MECHANISMS = {
    "login": C.SMTP_AUTH_LOGIN,
    "plain": C.SMTP_AUTH_PLAIN,
    "xoauth2": C.SMTP_AUTH_XOAUTH2,
    "cram-md5": C.SMTP_AUTH_CRAMMD5,
    "scram-sha-256": C.SMTP_AUTH_SCRAMSHA256,
    "scram-sha-256-plus": C.SMTP_AUTH_SCRAMSHA256PLUS,
    "oauthbearer": C.SMTP_AUTH_OAUTHBEARER,
    "external": C.SMTP_AUTH_EXTERNAL,
    "auto": C.SMTP_AUTH_AUTO,
}

# esmtp_features: the extensions the library recognises in an EHLO reply,
# by their SMTP_OPTION_... bit.
_FEATURES = {
    "expn": C.SMTP_OPTION_EXPN,
    "vrfy": C.SMTP_OPTION_VRFY,
    "dsn": C.SMTP_OPTION_DSN,
    "size": C.SMTP_OPTION_SIZE,
    "etrn": C.SMTP_OPTION_ETRN,
    "8bitmime": C.SMTP_OPTION_8BITMIME,
    "starttls": C.SMTP_OPTION_STARTTLS,
    "pipelining": C.SMTP_OPTION_PIPELINING,
    "smtputf8": C.SMTP_OPTION_SMTPUTF8,
    "chunking": C.SMTP_OPTION_CHUNKING,
    "binarymime": C.SMTP_OPTION_BINARYMIME,
    "requiretls": C.SMTP_OPTION_REQUIRETLS,
    "enhancedstatuscodes": C.SMTP_OPTION_ENHANCEDSTATUSCODES,
}
_AUTH_FEATURES = (("LOGIN", C.SMTP_OPTION_AUTHLOGIN), ("PLAIN", C.SMTP_OPTION_AUTHPLAIN),
                  ("XOAUTH2", C.SMTP_OPTION_AUTHXOAUTH2), ("CRAM-MD5", C.SMTP_OPTION_AUTHCRAMMD5),
                  ("SCRAM-SHA-256", C.SMTP_OPTION_AUTHSCRAMSHA256),
                  ("SCRAM-SHA-256-PLUS", C.SMTP_OPTION_AUTHSCRAMSHA256PLUS),
                  ("OAUTHBEARER", C.SMTP_OPTION_AUTHOAUTHBEARER), ("EXTERNAL", C.SMTP_OPTION_AUTHEXTERNAL))

Message = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]", "os.PathLike[bytes]"]
Addresses = Union[str, Sequence[str]]

_lib: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library (loaded on first use)."""
    global _lib
    if _lib is None:
        _lib = _library.load()
    return _lib


def _integer(value: Any, what: str, low: int, high: int) -> int:
    """value for an integer argument; ctypes would wrap one out of range (a
    port of 2**32 + 25 would become 25)."""
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise FvMailError(C.ERROR_SMTP_PARAMETER, text="%s must be an integer from %d to %d" % (what, low, high))
    return value


def _seconds(value: Any) -> int:
    """A timeout in whole seconds; a fraction (smtplib takes floats) is
    rounded up, so that a short timeout does not become none."""
    if isinstance(value, float) and math.isfinite(value) and value >= 0:
        value = math.ceil(value)
    return _integer(value, "timeout", 0, 2**31 - 1)


def error_text(code: int) -> str:
    """The library's text for an error code ("" when it has none)."""
    buffer = ctypes.create_string_buffer(_TEXT_BUFFER)
    length = library().SmtpGetErrorStringA(code, buffer, len(buffer))
    return _decode(buffer.raw[:length])


errors.error_text = error_text


def library_version() -> Tuple[int, int, int]:
    """The library's version as (major, minor, build)."""
    lib = library()
    data = _library.INITDATAA()
    data.dwSize = ctypes.sizeof(data)
    if not lib.SmtpInitializeA(None, ctypes.byref(data)):
        raise FvMailError(lib.SmtpGetLastError())
    lib.SmtpUninitialize()
    return (data.dwVersionMajor, data.dwVersionMinor, data.dwVersionBuild)


class Client:
    """One connection to a mail server, used from the thread that made it
    (the library keeps a client's records per thread).

    Client(host, port, local_hostname, ...) connects at once (see
    connect); Client() waits for connect(). As a context manager it
    disconnects (QUIT) on leaving the block, also when the block raised.
    The calls of smtplib.SMTP that the library can make have smtplib's
    names, arguments and exceptions: ehlo, helo, ehlo_or_helo_if_needed,
    starttls, login, sendmail, send_message, has_extn, esmtp_features,
    does_esmtp, quit.
    """

    def __init__(self, host: Optional[str] = None, port: int = 0, local_hostname: Optional[str] = None,
                 **options: Any) -> None:
        self._lib = library()
        self._handle = C.INVALID_CLIENT
        self._initialized = False
        self._handlers: Dict[int, Callable[[int, int], Any]] = {}
        self._trampoline: Any = None
        self._callback_error: Optional[BaseException] = None
        self._tls: Optional[str] = None
        self._trust = Trust()
        self._thread: Optional[int] = None
        self._greeted = False
        self._extended = False
        self.local_hostname = local_hostname
        if host is not None:
            self.connect(host, port, **options)

    # ---- connection ----

    def connect(self, host: str, port: int = 0, *, tls: Optional[str] = None, timeout: Union[int, float] = 0,
                accept_unverified: bool = False, options: int = 0, cafile: Optional[str] = None,
                capath: Optional[str] = None, context: Optional[ssl.SSLContext] = None,
                local_hostname: Optional[str] = None, chunking: bool = True,
                proxy: Optional[str] = None) -> "Client":
        """Connects and reads the greeting.

        tls                None (plain), "starttls" (upgraded by the first
                           EHLO: hello(), starttls() or any call that
                           needs EHLO; it fails with
                           ERROR_SMTP_SECURE_CONTEXT and disconnects when
                           the server does not offer it) or "implicit"
                           (TLS before the greeting)
        port               0: 25, or 465 with tls="implicit"
        timeout            seconds for each wait (0: the library's 60)
        accept_unverified  go on with a server certificate that fails
                           validation (off unless asked for)
        cafile, capath     the only certificates (a PEM file) and folder (of
                           hashed names, as c_rehash makes) this client
                           trusts; without either, the process's
                           (SSL_CERT_FILE, SSL_CERT_DIR, the system's)
        context            an ssl.SSLContext whose loaded CA certificates
                           are the only ones trusted (see Trust.from_context);
                           verify_mode CERT_NONE accepts any certificate
        local_hostname     the name EHLO gives (default: the library's)
        chunking           message text in BDAT chunks where the server
                           offers CHUNKING (no dot-stuffing; the server
                           stores the same bytes); False: always DATA
        proxy              a SOCKS5 proxy, "socks5://[user[:password]@]host:port"
                           (user and password percent-encoded), for this
                           connect only: the server's name is resolved by
                           the proxy; bad text raises ERROR_SMTP_PARAMETER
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
        if context is not None and (cafile is not None or capath is not None):
            raise ValueError("fvmail32: give a context or cafile/capath, not both")
        options |= bits[tls]
        if chunking:
            options |= C.SMTP_OPTION_BDAT
        encoded_host = _encode(host, "host")
        encoded_proxy = _encode(proxy, "proxy") if proxy is not None else None
        port = _integer(port, "port", 0, 65535)
        seconds = _seconds(timeout)
        options = _integer(options, "options", 0, 2**32 - 1)
        trust = Trust(cafile, capath)
        if context is not None:
            trust, verifies = Trust.from_context(context)
            accept_unverified = accept_unverified or not verifies
        if accept_unverified:
            options |= C.SMTP_OPTION_ACCEPT_UNVERIFIED
        if local_hostname is not None:
            self.local_hostname = local_hostname
        if not self._initialized:
            data = _library.INITDATAA()
            data.dwSize = ctypes.sizeof(data)
            if not self._lib.SmtpInitializeA(None, ctypes.byref(data)):
                trust.release()
                raise FvMailError(self._lib.SmtpGetLastError())
            self._initialized = True
        # The library's proxy belongs to the calling thread's connects: it
        # is set for this one and taken back at once.
        if encoded_proxy is not None and self._lib.SmtpSetProxyA(encoded_proxy) != 0:
            error = self._error(self._lib.SmtpGetLastError(), "proxy")
            self._lib.SmtpSetProxyA(None)
            trust.release()
            self._uninitialize()
            raise error
        try:
            with trust.applied():
                handle = self._lib.SmtpConnectExA(encoded_host, port, seconds, options)
        finally:
            if encoded_proxy is not None:
                self._lib.SmtpSetProxyA(None)
        if handle == C.INVALID_CLIENT:
            error = self._error(self._lib.SmtpGetLastError(), "connect")
            trust.release()
            self._uninitialize()
            raise error
        self._handle = handle
        self._thread = threading.get_ident()
        self._tls = tls
        self._trust = trust
        self._greeted = self._extended = False
        return self

    @property
    def connected(self) -> bool:
        """True from connect() until close()."""
        return self._handle != C.INVALID_CLIENT

    @property
    def handle(self) -> int:
        """The library's client handle (INVALID_CLIENT when not connected)."""
        return self._handle

    def close(self) -> None:
        """Disconnects (ends a message in progress, QUIT) and releases the
        client. Safe to call more than once."""
        if self._handle != C.INVALID_CLIENT:
            self._check_thread()
        handle, self._handle = self._handle, C.INVALID_CLIENT
        if handle != C.INVALID_CLIENT:
            self._lib.SmtpDisconnect(handle)
        self._trust.release()
        self._greeted = self._extended = False
        self._uninitialize()
        self._raise_callback_error()

    disconnect = close

    def quit(self) -> None:
        """QUIT and close(), as smtplib's quit()."""
        self.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, exc_type: Any, exc: Any, traceback: Any) -> bool:
        try:
            self.close()
        except BaseException:
            # The block's own exception says more than a callback's.
            if exc_type is None:
                raise
        return False

    def _uninitialize(self) -> None:
        if self._initialized:
            self._initialized = False
            self._lib.SmtpUninitialize()

    # ---- calls and errors ----

    def _check_thread(self) -> None:
        if self._thread is not None and threading.get_ident() != self._thread:
            raise FvMailError(
                C.ERROR_SMTP_NOTOWNER,
                text="this client belongs to the thread that connected it (thread %d, not %d): the library keeps "
                "a client's records per thread, so make one client in each thread that sends"
                % (self._thread, threading.get_ident()),
            )

    def _require(self) -> int:
        if self._handle == C.INVALID_CLIENT:
            raise SMTPServerDisconnected(C.ERROR_SMTP_HANDLE, text="the client is not connected")
        self._check_thread()
        return self._handle

    def _raise_callback_error(self) -> None:
        error, self._callback_error = self._callback_error, None
        if error is not None:
            raise error

    def _error(self, code: Optional[int] = None, step: Optional[str] = None,
               cls: Optional[type] = None, **extra: Any) -> FvMailError:
        """The exception for the failure just reported (the last error
        unless code is given), with the server's last reply; its class by
        the code and the step ("connect", "sender", "data"), or cls."""
        if code is None:
            code = self._lib.SmtpGetLastError()
        reply = reply_code = None
        if self._handle != C.INVALID_CLIENT:
            reply = self.last_reply_text() or None
            result = self._lib.SmtpGetResultCode(self._handle)
            reply_code = result if result > 0 else None
        if cls is None:
            cls = errors.error_class(code, step)
        return cls(code, reply=reply, reply_code=reply_code, **extra)

    def _check(self, result: int, failed: int = C.SMTP_ERROR, step: Optional[str] = None) -> int:
        """result, or the exception when it is the failure value. An
        exception raised by an event callback during the call is raised
        here."""
        if result == failed:
            error = self._error(step=step)
            self._callback_error = None
            raise error
        self._raise_callback_error()
        return result

    def last_reply_text(self) -> str:
        """The text of the server's last reply, its lines folded into one."""
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER)
        length = self._lib.SmtpGetResultStringA(self._require(), buffer, len(buffer))
        return _decode(buffer.raw[:length]).strip()

    def _last_reply(self) -> Tuple[int, bytes]:
        return self._lib.SmtpGetResultCode(self._handle), self.last_reply_text().encode(_ENCODING)

    @property
    def last_reply_code(self) -> int:
        """The code of the server's last reply."""
        return self._lib.SmtpGetResultCode(self._require())

    @property
    def timeout(self) -> int:
        """Seconds for each wait; values above 600 are stored as 600."""
        return self._check(self._lib.SmtpGetTimeout(self._require()))

    @timeout.setter
    def timeout(self, seconds: int) -> None:
        self._check(self._lib.SmtpSetTimeout(self._require(), _seconds(seconds)))

    # ---- the conversation ----

    def command(self, command: str, parameter: Optional[str] = None) -> int:
        """Sends one command line and returns the reply code (100 to 399)."""
        return self._check(
            self._lib.SmtpCommandA(self._require(), _encode(command, "command"), _encode(parameter, "parameter"))
        )

    def hello(self, domain: Optional[str] = None, extended: bool = True) -> int:
        """EHLO (or HELO when extended is False), and the STARTTLS upgrade
        of a client connected with tls="starttls". Returns the reply code.
        domain: local_hostname unless given."""
        handle = self._require()
        if domain is None:
            domain = self.local_hostname
        with self._trust.applied():
            result = self._lib.SmtpHelloExA(handle, _encode(domain, "domain"), bool(extended))
        if self._tls == "starttls" and (result == C.SMTP_ERROR or not self.secure):
            # The caller asked for an encrypted conversation: nothing more
            # (credentials, the message) is sent in the clear.
            code = self._lib.SmtpGetLastError() if result == C.SMTP_ERROR else C.ERROR_SMTP_SECURE_CONTEXT
            offered = _library.DWORD(0)
            self._lib.SmtpGetExtendedOptions(handle, ctypes.byref(offered))
            # As smtplib: a server that does not offer STARTTLS is
            # SMTPNotSupportedError.
            unoffered = code == C.ERROR_SMTP_SECURE_CONTEXT and not offered.value & C.SMTP_OPTION_STARTTLS
            error = self._error(code, cls=SMTPNotSupportedError if unoffered else None)
            self._callback_error = None
            self.close()
            raise error
        self._check(result)
        self._greeted = True
        extensions = _library.DWORD(0)
        self._extended = bool(self._lib.SmtpGetExtendedOptions(handle, ctypes.byref(extensions)))
        return result

    def ehlo(self, name: str = "") -> Tuple[int, bytes]:
        """EHLO (smtplib's ehlo): (reply code, reply text)."""
        self.hello(name or None, True)
        return self._last_reply()

    def helo(self, name: str = "") -> Tuple[int, bytes]:
        """HELO (smtplib's helo): (reply code, reply text)."""
        self.hello(name or None, False)
        return self._last_reply()

    def ehlo_or_helo_if_needed(self) -> None:
        """EHLO (falling back to HELO) unless the client has greeted."""
        self._require()
        if not self._greeted:
            self.hello()

    def starttls(self, context: Optional[ssl.SSLContext] = None, *, cafile: Optional[str] = None,
                 capath: Optional[str] = None) -> Tuple[int, bytes]:
        """smtplib's starttls() for a client connected with tls="starttls":
        EHLO, STARTTLS and EHLO again, trusting context's (or cafile's,
        capath's) certificates when given, else those given to connect.
        Returns the reply to the last EHLO. SMTPNotSupportedError when the
        client was connected without tls="starttls", is encrypted already,
        or the server does not offer STARTTLS."""
        self._require()
        if self._tls != "starttls" or self._greeted:
            why = "the connection is encrypted already" if self._greeted and self.secure else (
                "STARTTLS needs a client connected with tls='starttls' (the library upgrades in the first EHLO)")
            raise SMTPNotSupportedError(C.ERROR_SMTP_NOSUPPORT, text=why)
        if context is not None or cafile is not None or capath is not None:
            if context is not None:
                trust = Trust.from_context(context)[0]
            else:
                trust = Trust(cafile, capath)
            self._trust.release()
            self._trust = trust
        self.hello()
        return self._last_reply()

    @property
    def extensions(self) -> int:
        """The SMTP_OPTION_... bits of the extensions the server offered to
        EHLO."""
        options = _library.DWORD(0)
        self._check(self._lib.SmtpGetExtendedOptions(self._require(), ctypes.byref(options)), failed=0)
        return options.value

    @property
    def does_esmtp(self) -> bool:
        """True once the server accepted EHLO."""
        return self._extended

    @property
    def esmtp_features(self) -> Dict[str, str]:
        """The extensions of the EHLO reply that the library recognises, by
        lower-case name as in smtplib ("size", "starttls", "auth", ...);
        the value of "auth" names the mechanisms the library can use, the
        others are "" (the library keeps no parameters). Empty before EHLO
        and after HELO."""
        if self._handle == C.INVALID_CLIENT or not self._extended:
            return {}
        bits = self.extensions
        features = {name: "" for name, bit in _FEATURES.items() if bits & bit}
        mechanisms = [name for name, bit in _AUTH_FEATURES if bits & bit]
        if mechanisms:
            features["auth"] = " ".join(mechanisms)
        return features

    def has_extn(self, opt: str) -> bool:
        """True when the server offered the extension (see esmtp_features)."""
        return opt.lower() in self.esmtp_features

    @property
    def secure(self) -> bool:
        """True when the connection is encrypted (False where the library
        cannot tell)."""
        info = self.security_info()
        return info is not None and info["protocol"] != C.SECURITY_PROTOCOL_NONE

    def security_info(self) -> Optional[Dict[str, Any]]:
        """What the secure connection negotiated, as a dict (protocol,
        cipher_strength, certificate_status, issuer, subject, ...); every
        value zero or None on a plain connection. None when the library
        cannot report it."""
        if not hasattr(self._lib, "SmtpGetSecurityInformationA"):
            return None
        info = _library.SECURITYINFOA()
        info.dwSize = ctypes.sizeof(info)
        self._check(self._lib.SmtpGetSecurityInformationA(self._require(), ctypes.byref(info)), failed=0)

        def text(raw: Optional[bytes]) -> Optional[str]:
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

    def login(self, user: str, password: str, mechanism: str = "login") -> int:
        """Logs in (EHLO first when needed). mechanism: "login" (AUTH
        LOGIN), and where the library has SmtpAuthenticateUserEx also
        "plain", "xoauth2" and "oauthbearer" (password is the access token),
        "cram-md5", "scram-sha-256", "scram-sha-256-plus" (bound to the TLS
        channel), "external" (the client certificate; the password is not
        used) and "auto" (SCRAM-SHA-256-PLUS, SCRAM-SHA-256, then the others;
        never PLAIN or LOGIN without TLS when a challenge-response mechanism
        is offered). Returns the reply code (235); a refusal raises
        SMTPAuthenticationError."""
        key = mechanism.lower()
        if key not in MECHANISMS:
            raise ValueError("fvmail32: unknown login mechanism %r" % mechanism)
        self.ehlo_or_helo_if_needed()
        handle = self._require()
        encoded_user, encoded_password = _encode(user, "user"), _encode(password, "password")
        if key == "login":
            return self._check(self._lib.SmtpAuthenticateUserA(handle, encoded_user, encoded_password))
        if not hasattr(self._lib, "SmtpAuthenticateUserExA"):
            raise SMTPNotSupportedError(C.ERROR_SMTP_OPTION, text="this library logs in with AUTH LOGIN only")
        return self._check(
            self._lib.SmtpAuthenticateUserExA(handle, encoded_user, encoded_password, MECHANISMS[key])
        )

    def _address_query(self, function: Any, address: str) -> Tuple[int, Optional[str]]:
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER)
        code = self._check(function(self._require(), _encode(address, "address"), buffer, len(buffer)))
        return code, (_decode(buffer.value) or None)

    def verify(self, address: str) -> Tuple[int, Optional[str]]:
        """VRFY: returns (reply code, the address the server gave or None)."""
        return self._address_query(self._lib.SmtpVerifyAddressA, address)

    def expand(self, address: str) -> Tuple[int, Optional[str]]:
        """EXPN: returns (reply code, the first address the server gave or
        None)."""
        return self._address_query(self._lib.SmtpExpandAddressA, address)

    # ---- sending ----

    def sendmail(self, from_addr: str, to_addrs: Addresses, msg: Union[str, bytes],
                 mail_options: Sequence[str] = (), rcpt_options: Sequence[str] = ()) -> Dict[str, Tuple[int, bytes]]:
        """smtplib's sendmail: one transaction to every recipient the server
        accepts. Returns the refused ones as {address: (code, reply)};
        raises SMTPRecipientsRefused when it refuses all (nothing is sent),
        SMTPSenderRefused, SMTPDataError, SMTPServerDisconnected.
        msg: bytes as they are (line ends made CR LF, leading periods
        doubled on the way), or str of ASCII. mail_options and rcpt_options:
        the DSN parameters RET= and NOTIFY= (through the library's delivery
        options); any other raises SMTPNotSupportedError before anything is
        sent."""
        return sending.sendmail(self, from_addr, to_addrs, msg, mail_options, rcpt_options)

    @overload
    def send_message(self, msg: email.message.Message, from_addr: Optional[str] = None,
                     to_addrs: Optional[Addresses] = None, mail_options: Sequence[str] = (),
                     rcpt_options: Sequence[str] = ()) -> Dict[str, Tuple[int, bytes]]: ...

    @overload
    def send_message(self, msg: str, from_addr: Addresses, to_addrs: Message) -> int: ...

    def send_message(self, msg: Any, from_addr: Any = None, to_addrs: Any = None,
                     mail_options: Sequence[str] = (), rcpt_options: Sequence[str] = ()) -> Any:
        """smtplib's send_message: an email.message.Message sent with
        sendmail, the envelope from its header unless given (Sender or
        From; To, Bcc and Cc; the Resent- fields of a resent message), Bcc
        and Resent-Bcc removed. Addresses that are not ASCII go with
        SMTPUTF8 and BODY=8BITMIME where the server offers SMTPUTF8, and
        raise SMTPNotSupportedError with nothing sent where it does not.

        The earlier form send_message(sender, recipients, message), with a
        str sender first, still works as deliver() (deprecated)."""
        if isinstance(msg, (str, bytes)):
            warnings.warn("fvmail32: send_message(sender, recipients, message) is deliver() now",
                          DeprecationWarning, stacklevel=2)
            return self.deliver(msg, from_addr, to_addrs)
        return sending.send_message(self, msg, from_addr, to_addrs, mail_options, rcpt_options)

    def deliver(self, sender: str, recipients: Addresses, message: Message) -> int:
        """Sends one message to every recipient or to none, and returns the
        final reply code (250).

        recipients  one address (str) or several (a list); when the server
                    refuses any of them the transaction is reset and
                    nothing is sent (FvMailError ERROR_SMTP_RECIPIENT)
        message     the whole message (header, empty line, body) as bytes
                    or str, or a path (os.PathLike) to a file, which the
                    library sends as SmtpAppendMessage does, raising
                    SMTP_EVENT_PROGRESS after each block; either arrives
                    as it is (line ends as CR LF; a last line without one
                    gets it); leading periods are doubled on the way and
                    removed by the server
        EHLO is sent first when the client has not greeted.
        """
        return sending.deliver(self, sender, recipients, message)

    # ---- events ----

    def on_event(self, events: int, callback: Optional[Callable[[int, int], Any]]) -> None:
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

    def _dispatch(self, handle: int, event: int, error: int, param: int) -> None:
        callback = self._handlers.get(event)
        if callback is None:
            return
        try:
            callback(event, error)
        except BaseException as exception:  # raised again after the call
            if self._callback_error is None:
                self._callback_error = exception
