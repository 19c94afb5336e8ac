"""The Python module's chunking switch against a small CHUNKING server on
127.0.0.1 (aiosmtpd has no BDAT): chunking=True (the default) sends the
message in BDAT chunks, chunking=False after DATA, and the server stores
the same bytes either way."""

import socket
import threading

import pytest

import fvmail32

SENDER = "alice@example.org"
BOB = "bob@example.org"
# Lines that begin with periods and a last line without a line end: after
# DATA the periods are doubled and the end completed, in BDAT chunks nothing
# is doubled.
GIVEN = b"Subject: chunks\r\n\r\n.\r\n..two\r\nsmile \xe2\x98\xba\r\nlast"
STORED = GIVEN + b"\r\n"


class ChunkingServer:
    """One conversation: EHLO answered with 8BITMIME and CHUNKING, then
    RSET, MAIL, RCPT, DATA or BDAT, QUIT. Keeps every byte received and
    each stored message; each read waits at most 10 seconds."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.messages = []
        self.error = None
        self._buffer = b""
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _read(self, connection, count):
        while len(self._buffer) < count:
            data = connection.recv(65536)
            if not data:
                raise EOFError("the client closed early")
            self.received += data
            self._buffer += data
        taken, self._buffer = self._buffer[:count], self._buffer[count:]
        return taken

    def _line(self, connection):
        while b"\r\n" not in self._buffer:
            data = connection.recv(65536)
            if not data:
                raise EOFError("the client closed early")
            self.received += data
            self._buffer += data
        line, self._buffer = self._buffer.split(b"\r\n", 1)
        return line

    def _run(self):
        try:
            connection, _ = self.listener.accept()
            with connection:
                connection.settimeout(10)
                connection.sendall(b"220 chunks.test ESMTP\r\n")
                chunks = b""
                while True:
                    line = self._line(connection)
                    verb = line.split(b" ", 1)[0].upper()
                    if verb == b"EHLO":
                        connection.sendall(b"250-chunks.test\r\n250-8BITMIME\r\n250 CHUNKING\r\n")
                    elif verb == b"DATA":
                        connection.sendall(b"354 go ahead\r\n")
                        text = b""
                        while (body := self._line(connection)) != b".":
                            text += (body[1:] if body.startswith(b".") else body) + b"\r\n"
                        self.messages.append(text)
                        connection.sendall(b"250 2.0.0 Stored\r\n")
                    elif verb == b"BDAT":
                        words = line.split()
                        chunks += self._read(connection, int(words[1]))
                        if len(words) > 2 and words[2].upper() == b"LAST":
                            self.messages.append(chunks)
                            chunks = b""
                            connection.sendall(b"250 2.0.0 Stored\r\n")
                        else:
                            connection.sendall(b"250 2.0.0 chunk ok\r\n")
                    elif verb == b"QUIT":
                        connection.sendall(b"221 bye\r\n")
                        return
                    else:
                        connection.sendall(b"250 ok\r\n")
        except Exception as error:  # reported by the test
            self.error = error

    def stop(self):
        self._thread.join(10)
        self.listener.close()


@pytest.mark.parametrize("chunking", [True, False, None], ids=["chunking", "no chunking", "default"])
def test_chunking_switch_picks_bdat_or_data(chunking):
    server = ChunkingServer()
    options = {} if chunking is None else {"chunking": chunking}
    try:
        with fvmail32.Client("127.0.0.1", server.port, timeout=10, **options) as client:
            assert client.hello("client.test") == 250
            assert client.extensions & fvmail32.SMTP_OPTION_CHUNKING
            assert client.deliver(SENDER, [BOB], GIVEN) == 250
            assert client.last_reply_text() == "2.0.0 Stored"
    finally:
        server.stop()
    assert server.error is None, server.error
    assert not server._thread.is_alive()
    assert server.messages == [STORED]
    chunked = chunking is not False
    assert (b"\r\nBDAT " in server.received) == chunked
    assert (b"\r\nDATA\r\n" in server.received) == (not chunked)
    assert (b"\r\n...two\r\n" in server.received) == (not chunked)
