"""Finds and loads the shared library and declares the C functions the
module calls.

The library is looked for, in this order:
  1. the file named by the environment variable FVMAIL32_LIBRARY (or
     libfvmail32.so in the folder it names);
  2. the library of the installation this module belongs to: installed
     under a prefix (the Debian package's /usr, or another root), the module
     lies in PREFIX/lib/python3/dist-packages and the library in
     PREFIX/lib/<multiarch triplet> or PREFIX/lib;
  3. the dynamic loader's own search for libfvmail32.so.MAJOR
     (LD_LIBRARY_PATH, the ld.so cache, the system folders);
  4. ctypes.util.find_library("fvmail32").

The exports use WINAPI, which is __stdcall only on 32-bit x86 and the
platform's C convention everywhere else: on Linux x86-64 they are plain C
functions (ctypes.CDLL, CFUNCTYPE); on Windows the DLL is loaded with
WinDLL and callbacks use WINFUNCTYPE.
"""

import ctypes
import ctypes.util
import os
import struct
import sys
import sysconfig

LIBRARY_VARIABLE = "FVMAIL32_LIBRARY"
LIBRARY_MAJOR = 3

_WINDOWS = sys.platform == "win32"

if _WINDOWS:
    _Loader = ctypes.WinDLL
    FUNCTYPE = ctypes.WINFUNCTYPE
    _FILE = "FVMAIL32.DLL"
else:
    if struct.calcsize("P") == 4:
        # 32-bit x86 outside Windows: __stdcall exports, which ctypes can
        # only call on Windows.
        raise ImportError("fvmail32: a 32-bit x86 library uses __stdcall, which ctypes cannot call here")
    _Loader = ctypes.CDLL
    FUNCTYPE = ctypes.CFUNCTYPE
    _FILE = "libfvmail32.so"

INT = ctypes.c_int32
UINT = ctypes.c_uint32
DWORD = ctypes.c_uint32
BOOL = ctypes.c_int32
WORD = ctypes.c_uint16
DWORD_PTR = ctypes.c_size_t
HWND = ctypes.c_void_p
LPCSTR = ctypes.c_char_p
LPSTR = ctypes.c_char_p
LPDWORD = ctypes.POINTER(DWORD)

# void (CALLBACK *)(INT hClient, UINT nEvent, DWORD dwError, DWORD_PTR dwParam)
SMTPEVENTPROC = FUNCTYPE(None, INT, UINT, DWORD, DWORD_PTR)


class INITDATAA(ctypes.Structure):
    _fields_ = [
        ("dwSize", DWORD),
        ("dwVersionMajor", DWORD),
        ("dwVersionMinor", DWORD),
        ("dwVersionBuild", DWORD),
        ("dwOptions", DWORD),
        ("dwReserved1", DWORD),
        ("dwReserved2", DWORD),
        ("szDescription", ctypes.c_char * 132),
    ]


class SYSTEMTIME(ctypes.Structure):
    _fields_ = [
        (name, WORD)
        for name in (
            "wYear",
            "wMonth",
            "wDayOfWeek",
            "wDay",
            "wHour",
            "wMinute",
            "wSecond",
            "wMilliseconds",
        )
    ]


class SECURITYINFOA(ctypes.Structure):
    _fields_ = [
        ("dwSize", DWORD),
        ("dwProtocol", DWORD),
        ("dwCipher", DWORD),
        ("dwCipherStrength", DWORD),
        ("dwHash", DWORD),
        ("dwHashStrength", DWORD),
        ("dwKeyExchange", DWORD),
        ("dwCertStatus", DWORD),
        ("stCertIssued", SYSTEMTIME),
        ("stCertExpires", SYSTEMTIME),
        ("lpszCertIssuer", ctypes.c_char_p),
        ("lpszCertSubject", ctypes.c_char_p),
    ]


# name: (result type, argument types). Functions that a library may lack
# (added after its first release) are declared when present.
_PROTOTYPES = {
    "SmtpInitializeA": (INT, [LPCSTR, ctypes.POINTER(INITDATAA)]),
    "SmtpUninitialize": (None, []),
    "SmtpGetLastError": (INT, []),
    "SmtpSetLastError": (None, [INT]),
    "SmtpGetErrorStringA": (INT, [INT, LPSTR, INT]),
    "SmtpConnectExA": (INT, [LPCSTR, INT, INT, DWORD]),
    "SmtpSetProxyA": (INT, [LPCSTR]),
    "SmtpDisconnect": (INT, [INT]),
    "SmtpGetTimeout": (INT, [INT]),
    "SmtpSetTimeout": (INT, [INT, INT]),
    "SmtpCommandA": (INT, [INT, LPCSTR, LPCSTR]),
    "SmtpGetResultCode": (INT, [INT]),
    "SmtpGetResultStringA": (INT, [INT, LPSTR, INT]),
    "SmtpHelloExA": (INT, [INT, LPCSTR, BOOL]),
    "SmtpGetExtendedOptions": (BOOL, [INT, LPDWORD]),
    "SmtpAuthenticateUserA": (INT, [INT, LPCSTR, LPCSTR]),
    "SmtpAuthenticateUserExA": (INT, [INT, LPCSTR, LPCSTR, DWORD]),
    "SmtpVerifyAddressA": (INT, [INT, LPCSTR, LPSTR, INT]),
    "SmtpExpandAddressA": (INT, [INT, LPCSTR, LPSTR, INT]),
    "SmtpBeginMessageExA": (INT, [INT, LPCSTR, DWORD]),
    "SmtpAddRecipientA": (INT, [INT, LPCSTR]),
    "SmtpReset": (INT, [INT]),
    "SmtpGetDeliveryOptions": (BOOL, [INT, LPDWORD]),
    "SmtpSetDeliveryOptions": (BOOL, [INT, DWORD]),
    "SmtpWriteEx": (INT, [INT, ctypes.c_void_p, INT, UINT]),
    "SmtpEndMessage": (INT, [INT]),
    "SmtpAppendMessageA": (INT, [INT, LPCSTR]),
    "SmtpSendMessageA": (INT, [INT, LPCSTR, LPCSTR, LPCSTR]),
    "SmtpGetCurrentDateA": (INT, [LPSTR, INT]),
    "SmtpRegisterEvent": (INT, [INT, UINT, SMTPEVENTPROC, DWORD_PTR]),
    "SmtpGetSecurityInformationA": (BOOL, [INT, ctypes.POINTER(SECURITYINFOA)]),
}


def _candidates():
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        yield os.path.join(named, _FILE) if os.path.isdir(named) else named
        return
    if _WINDOWS:
        yield _FILE
        return
    versioned = "%s.%d" % (_FILE, LIBRARY_MAJOR)
    yield from _beside_installation(versioned)
    yield versioned
    found = ctypes.util.find_library("fvmail32")
    if found:
        yield found


def _beside_installation(file):
    """The library's path in the prefix this module is installed under,
    when the module lies in PREFIX/lib/python3/dist-packages and the
    library is there."""
    package = os.path.dirname(os.path.abspath(__file__))
    site = os.path.dirname(package)
    lib = os.path.dirname(os.path.dirname(site))
    if os.path.basename(site) != "dist-packages" or os.path.basename(lib) != "lib":
        return
    folders = [lib]
    triplet = sysconfig.get_config_var("MULTIARCH")
    if triplet:
        folders.insert(0, os.path.join(lib, triplet))
    for folder in folders:
        path = os.path.join(folder, file)
        if os.path.isfile(path):
            yield path


def load():
    """The loaded library with its prototypes declared; OSError when it
    cannot be found."""
    tried = []
    for name in _candidates():
        try:
            library = _Loader(name)
        except OSError as error:
            tried.append("%s (%s)" % (name, error))
            continue
        for function, (restype, argtypes) in _PROTOTYPES.items():
            if hasattr(library, function):
                entry = getattr(library, function)
                entry.restype = restype
                entry.argtypes = argtypes
        return library
    raise OSError(
        "fvmail32: the library was not found; set %s to its file. Tried: %s"
        % (LIBRARY_VARIABLE, "; ".join(tried) or "nothing")
    )
