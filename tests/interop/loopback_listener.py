"""The accept loop of the interoperability tests' small Python servers: a
listener on 127.0.0.1 with a port of its own, announced as "PORT n" on
standard output, each connection served on a thread of its own, until the
lifetime runs out or standard input closes (the test that started the
server has gone); then the process ends at once."""

import os
import socket
import sys
import threading
import time


def serve_on_loopback(lifetime, serve):
    """Calls serve(sock) on a thread for each connection; never returns."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(sock,), daemon=True).start()
    os._exit(0)
