#!/usr/bin/env python3
"""The benchmark's Python client: COUNT messages of FILE over one smtplib.SMTP
object (one connection), after the same warm-up as the other clients.
Usage: bench_smtplib.py PORT COUNT FILE. Prints "seconds S"."""

import smtplib
import sys
import time


def main():
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    with open(path, "rb") as f:
        message = f.read()
    client = smtplib.SMTP("127.0.0.1", port, local_hostname="client.test")
    client.ehlo()
    for _ in range(20):
        client.sendmail("bench@client.test", ["sink@server.test"], message)
    start = time.monotonic()
    for _ in range(count):
        client.sendmail("bench@client.test", ["sink@server.test"], message)
    seconds = time.monotonic() - start
    client.quit()
    print("seconds %.6f" % seconds)


if __name__ == "__main__":
    main()
