#!/usr/bin/env python3
"""Checks that each group of the client record is written only by its owner.

The groups and their owners are the "Owned by FOLDER/" headings of the record
in core/client.h; every field below a heading, up to the next, belongs to it.
The library's folders are then read for writes to a field outside its owner:
an assignment (plain or compound), an increment or decrement, an address
taken (which lets the taker write), a character array copied into or bound
to a writable pointer. core/client.cpp creates the record and gives it its
first values, so it may set any group. Library code names the record
lpClient (or client, where it is a reference); the tests inspect and build
records by hand and are not read.

Usage: check-owners.py [SOURCE_DIR]; prints each offending line and exits 1,
or exits 0 when every write is its owner's. With --self-test it checks
itself instead, on lines made up for the purpose."""

import os
import re
import sys

LIBRARY_FOLDERS = ("core", "net", "secure", "smtp", "events", "res")
RECORD_HEADER = "core/client.h"
CREATOR = "core/client.cpp"
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".inc")

# Functions whose first argument is the buffer they write.
WRITING_CALLS = (
    "lstrcpyA lstrcpyW lstrcpynA lstrcpynW lstrcatA lstrcatW memcpy memmove "
    "memset strcpy strncpy strcat strncat CopyMemory MoveMemory ZeroMemory "
    "FillMemory wsprintfA wsprintfW wvsprintfA wvsprintfW snprintf sprintf "
    "vsnprintf std::memcpy std::memmove std::memset std::strcpy std::strncpy "
    "std::snprintf"
).split()


def read_groups(source_dir):
    """Field name -> (owner folder, is an array), from the record's headings."""
    with open(os.path.join(source_dir, RECORD_HEADER), encoding="utf-8") as f:
        text = f.read()
    start = text.index("typedef struct _SMTPCLIENT {")
    end = text.index("} SMTPCLIENT", start)
    body = text[start:end]
    fields = {}
    owner = None
    # Headings and declarations in the order they appear.
    for match in re.finditer(r"/\*(.*?)\*/|([^;{}/]+);", body, re.S):
        if match.group(1) is not None:
            heading = re.match(r"\s*Owned by (\w+)/", match.group(1))
            if heading:
                owner = heading.group(1)
            continue
        declaration = match.group(2).strip()
        name = re.search(r"(\w+)\s*(\[[^\]]*\])?\s*$", declaration)
        if name is None:
            continue
        if owner is None:
            sys.exit("%s: field %s comes before any owner heading" % (RECORD_HEADER, name.group(1)))
        fields[name.group(1)] = (owner, name.group(2) is not None)
    if not fields:
        sys.exit("%s: no fields found in the client record" % RECORD_HEADER)
    return fields


def strip_comments(text):
    """Comments and string literals blanked, line breaks kept."""
    def blank(match):
        return re.sub(r"[^\n]", " ", match.group(0))
    return re.sub(r'/\*.*?\*/|//[^\n]*|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text, flags=re.S)


def write_patterns(field, is_array):
    record = r"\b(?:lpClient|client)\s*\)?\s*(?:->|\.)\s*" + field + r"\b"
    patterns = [
        record + r"(?:\s*\[[^\]]*\])*\s*(?:=(?!=)|[-+*/%|&^]=|<<=|>>=|\+\+|--)",
        r"(?:\+\+|--)\s*(?:\w+\s*(?:->|\.)\s*)*" + record,
        r"(?<![&\w)\]])&\s*\(?\s*(?:\w+\s*(?:->|\.)\s*)*" + record,
    ]
    if is_array:
        calls = "|".join(re.escape(name) for name in WRITING_CALLS)
        patterns.append(r"(?<![\w:])(?:" + calls + r")\s*\(\s*(?:\w+\s*(?:->|\.)\s*)*" + record)
        patterns.append(r"(?<!const )\b(?:CHAR|char|WCHAR|BYTE|LPSTR)\s*\*\s*(?:const\s+)?\w+\s*=\s*(?:\w+\s*(?:->|\.)\s*)*" + record)
    return [re.compile(pattern) for pattern in patterns]


def library_files(source_dir):
    """(path relative to source_dir, text) of every source in the library folders."""
    for folder in LIBRARY_FOLDERS:
        for root, _, names in os.walk(os.path.join(source_dir, folder)):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(root, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield os.path.relpath(path, source_dir).replace(os.sep, "/"), f.read()


def offending_writes(fields, files):
    """One line per write to a field outside its owner folder."""
    checks = [(field, owner, write_patterns(field, is_array)) for field, (owner, is_array) in fields.items()]
    offenders = set()
    for relative, source in files:
        if relative == CREATOR:
            continue
        folder = relative.split("/")[0]
        text = strip_comments(source)
        lines = text.split("\n")
        for field, owner, patterns in checks:
            if folder == owner:
                continue
            for pattern in patterns:
                for match in pattern.finditer(text):
                    number = text.count("\n", 0, match.start()) + 1
                    offenders.add((relative, number, "%s is %s/'s, written here: %s"
                                   % (field, owner, lines[number - 1].strip())))
    return ["%s:%d: %s" % offender for offender in sorted(offenders)]


def self_test(fields):
    """The check finds each kind of write from a foreign folder, and lets
    reads, the owner's own writes and the creator's first values pass."""
    writes = [
        "lpClient->bBlocking = TRUE;",
        "call.lpClient->nTimeout += 5;",
        "++lpClient->nTimeout;",
        "lpClient->bCanceled--;",
        "SetFlag(&lpClient->bCanceled);",
        "(lpClient)->hSocket = s;",
    ]
    array_writes = [
        "lstrcpynA(client.szHostName, lpszName, 10);",
        "std::memcpy(lpClient->szResultString, p, n);",
        "CHAR *lpText = lpClient->szBuffer;",
    ]
    passes = [
        "if (lpClient->bBlocking == TRUE && lpClient->bCanceled != FALSE) return;",
        "x = lpClient->nTimeout; y = lpClient->nTimeout <= 3 && lpClient->hSocket;",
        "// lpClient->bBlocking = TRUE;",
        "/* lpClient->nTimeout = 1; */ s = \"lpClient->hSocket = 0\";",
        "n = lstrlenA(lpClient->szHostName); const CHAR *p = lpClient->szBuffer;",
        "lpData->dwOptions = 0;",
    ]
    failures = []
    for line in writes:
        if not offending_writes(fields, [("smtp/x.cpp", line)]):
            failures.append("not found from smtp/: " + line)
        if offending_writes(fields, [("net/x.cpp", line)]):
            failures.append("found in its owner net/: " + line)
        if offending_writes(fields, [(CREATOR, line)]):
            failures.append("found in the creator: " + line)
    for line in array_writes:
        if not offending_writes(fields, [("net/x.cpp", line)]):
            failures.append("not found from net/: " + line)
        if offending_writes(fields, [("smtp/x.cpp", line)]):
            failures.append("found in its owner smtp/: " + line)
    for line in passes:
        if offending_writes(fields, [("events/x.cpp", line)]):
            failures.append("a read taken for a write: " + line)
    for failure in failures:
        print("self-test: " + failure)
    return not failures


def main():
    args = [arg for arg in sys.argv[1:] if arg != "--self-test"]
    source_dir = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    fields = read_groups(source_dir)
    if "--self-test" in sys.argv[1:]:
        if not self_test(fields):
            return 1
        print("self-test: every kind of foreign write is found")
        return 0
    offenders = offending_writes(fields, library_files(source_dir))
    for line in offenders:
        print(line)
    if offenders:
        print("%d write(s) to the client record outside the owner folder" % len(offenders))
        return 1
    print("client record: %d fields in %d groups, each written only by its owner"
          % (len(fields), len({owner for owner, _ in fields.values()})))
    return 0


if __name__ == "__main__":
    sys.exit(main())
