#!/usr/bin/python3
"""A private Postfix SMTP server for the interoperability tests: Postfix's own
smtpd(8), with a configuration directory, queue and log of its own under
--dir, listening on 127.0.0.1 at a free port (printed as "PORT n" on the
first line of output). Nothing system-wide is read or changed.

This script plays the small part of master(8) that the test needs: it
accepts each SMTP connection and runs one "smtpd -S -u" process on it, and
it runs the two private services smtpd asks, tlsmgr (its TLS random seed)
and trivial-rewrite (address rewriting), on their sockets with the
descriptors that master(8) would hand them. With -u the daemons drop to the
mail_owner account (postfix) once they have read their configuration and
keys, as under master(8); so this script must start as root, and prints
"NOROOT" and exits 3 otherwise. It prints "NOPOSTFIX" and exits 3 when
Postfix's daemons are not installed.

smtpd offers SMTPUTF8 (smtputf8_enable = yes) and STARTTLS with --tls-cert/--tls-key (one TLS version with
--tls-version) and hands every message, before it is queued, to the SMTP
server at 127.0.0.1:--filter-port (smtpd_proxy_filter), which stores it; no
cleanup, queue manager or delivery agent is involved. Each --set NAME=VALUE
adds a main.cf setting or replaces one (the logins: smtpd_sasl_type and the
settings of its SASL server); --cyrus-config FILE is Cyrus SASL's smtpd.conf,
copied to where Debian's Postfix reads it (config/sasl, which it reads in
place of cyrus_sasl_config_path) and named by cyrus_sasl_config_path too. The daemons' log lines
(Postfix's postlog socket) go to DIR/maillog.

It stops by itself after --lifetime seconds, or when its standard input
reaches its end (the test that started it has gone), and ends every process
it started."""

import argparse
import fcntl
import os
import pwd
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import time

# The private services smtpd uses: service name and program.
SERVICES = {"tlsmgr": "tlsmgr", "rewrite": "trivial-rewrite"}

# Where master(8) hands a daemon its descriptors: the flow-control pipe,
# the status pipe, the first listening socket.
FLOW_READ_FD, FLOW_WRITE_FD, STATUS_FD, LISTEN_FD = 3, 4, 5, 6

PROTOCOLS = {
    "1.2": "!SSLv2, !SSLv3, !TLSv1, !TLSv1.1, !TLSv1.3",
    "1.3": "!SSLv2, !SSLv3, !TLSv1, !TLSv1.1, !TLSv1.2",
    "any": "!SSLv2, !SSLv3, !TLSv1, !TLSv1.1",
}


def daemon_directory():
    try:
        out = subprocess.run(["postconf", "-d", "-h", "daemon_directory"], capture_output=True, text=True,
                             timeout=20).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        out = ""
    for candidate in (out, "/usr/lib/postfix/sbin", "/usr/libexec/postfix"):
        programs = ["smtpd"] + list(SERVICES.values())
        if candidate and all(os.access(os.path.join(candidate, p), os.X_OK) for p in programs):
            return candidate
    return None


def write_config(args, root, owner):
    config = os.path.join(root, "config")
    queue = os.path.join(root, "queue")
    data = os.path.join(root, "data")
    tls = os.path.join(root, "tls")
    for folder in (config, queue, data, tls, os.path.join(queue, "public"), os.path.join(queue, "private")):
        os.makedirs(folder, exist_ok=True)
    for folder in (queue, data, os.path.join(queue, "public"), os.path.join(queue, "private")):
        os.chown(folder, owner.pw_uid, owner.pw_gid)
    cert = os.path.join(tls, "server.pem")
    key = os.path.join(tls, "server.key")
    shutil.copyfile(args.tls_cert, cert)
    shutil.copyfile(args.tls_key, key)
    os.chmod(key, 0o600)  # read as root, before the daemon drops its privileges
    protocols = PROTOCOLS[args.tls_version]
    settings = {
        "compatibility_level": "3.6",
        "mail_owner": owner.pw_name,
        "queue_directory": queue,
        "data_directory": data,
        "myhostname": "postfix.test",
        "mydomain": "test",
        "myorigin": "postfix.test",
        "mydestination": "",
        "inet_interfaces": "loopback-only",
        "inet_protocols": "ipv4",
        "mynetworks": "127.0.0.0/8",
        "relay_domains": "",
        "local_recipient_maps": "",
        "relay_recipient_maps": "",
        "alias_maps": "",
        "alias_database": "",
        "virtual_alias_maps": "",
        "smtpd_relay_restrictions": "permit_mynetworks, reject",
        "smtpd_recipient_restrictions": "",
        "smtpd_reject_unlisted_recipient": "no",
        "smtpd_client_connection_count_limit": "0",
        "smtpd_peername_lookup": "no",
        "smtpd_banner": "$myhostname ESMTP Postfix",
        "smtpd_tls_security_level": "may",
        "smtpd_tls_cert_file": cert,
        "smtpd_tls_key_file": key,
        "smtpd_tls_protocols": protocols,
        "smtpd_tls_mandatory_protocols": protocols,
        "smtpd_tls_session_cache_database": "",
        "smtpd_tls_received_header": "yes",
        "smtpd_tls_loglevel": "1",
        "smtputf8_enable": "yes",
        "smtpd_proxy_filter": "127.0.0.1:%d" % args.filter_port,
        "smtpd_proxy_timeout": "60s",
        "maillog_file": "/dev/stdout",
        "notify_classes": "",
    }
    if args.cyrus_config:
        sasl = os.path.join(config, "sasl")
        os.makedirs(sasl, exist_ok=True)
        shutil.copyfile(args.cyrus_config, os.path.join(sasl, "smtpd.conf"))
        os.chmod(os.path.join(sasl, "smtpd.conf"), 0o644)
        settings["cyrus_sasl_config_path"] = sasl
    for setting in args.set:
        name, _, value = setting.partition("=")
        settings[name.strip()] = value.strip()
    with open(os.path.join(config, "main.cf"), "w") as f:
        for name, value in settings.items():
            f.write("%s = %s\n" % (name, value))
    return config, queue


def bind_unix(path, kind):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, kind)
    s.bind(path)
    os.chmod(path, 0o666)
    return s


class Children:
    """The daemon processes started."""

    def __init__(self, environment):
        self.environment = environment
        self.pids = set()

    def _fork(self, child):
        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                child()
            finally:
                os._exit(127)
        self.pids.add(pid)

    def serve_connection(self, program, connection):
        """smtpd in stand-alone mode on one accepted connection."""

        def child():
            os.dup2(connection.fileno(), 0)
            os.dup2(connection.fileno(), 1)
            os.execve(program, [program, "-S", "-u"], self.environment)

        self._fork(child)
        connection.close()

    def serve_socket(self, program, name, listener, status):
        """A daemon on its listening socket, as master(8) starts it: the
        socket, the status pipe and the flow pipe on their descriptors."""

        def child():
            # Out of the way of the numbers they are moved to.
            listen_fd = fcntl.fcntl(listener.fileno(), fcntl.F_DUPFD, 10)
            status_fd = fcntl.fcntl(status, fcntl.F_DUPFD, 10)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, FLOW_READ_FD, FLOW_WRITE_FD):
                os.dup2(null, fd)
            os.dup2(status_fd, STATUS_FD)
            os.dup2(listen_fd, LISTEN_FD)
            # -l: the only process of its service.
            os.execve(program, [program, "-n", name, "-t", "unix", "-l", "-u"], self.environment)

        self._fork(child)

    def reap(self):
        for pid in list(self.pids):
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done = pid
            if done:
                self.pids.discard(pid)

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.pids:
                try:
                    os.killpg(pid, sig)
                except OSError:
                    pass
            deadline = time.monotonic() + 3
            while self.pids and time.monotonic() < deadline:
                self.reap()
                time.sleep(0.05)


class Terminated(Exception):
    """SIGTERM arrived: stop as at the end of the lifetime."""


def on_terminate(signum, frame):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # once is enough
    raise Terminated()


def serve(args):
    programs = daemon_directory()
    if programs is None:
        print("NOPOSTFIX", flush=True)
        return 3
    if os.geteuid() != 0:
        print("NOROOT", flush=True)
        return 3
    owner = pwd.getpwnam("postfix")
    root = os.path.abspath(args.dir)
    config, queue = write_config(args, root, owner)
    environment = {"MAIL_CONFIG": config, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    children = Children(environment)
    # The daemons live in sessions of their own: a SIGTERM for this process
    # group does not reach them, so this script ends them.
    signal.signal(signal.SIGTERM, on_terminate)

    log = bind_unix(os.path.join(queue, "public", "postlog"), socket.SOCK_DGRAM)
    # One status pipe for every service: its read end stays open here (a
    # daemon ends when it closes) and is drained.
    status_read, status_write = os.pipe()
    for name, program in SERVICES.items():
        service = bind_unix(os.path.join(queue, "private", name), socket.SOCK_STREAM)
        service.listen(16)
        children.serve_socket(os.path.join(programs, program), name, service, status_write)
        service.close()
    os.close(status_write)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    selector = selectors.DefaultSelector()
    selector.register(log, selectors.EVENT_READ, "log")
    selector.register(status_read, selectors.EVENT_READ, "status")
    selector.register(listener, selectors.EVENT_READ, "smtpd")
    try:
        selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
    except (ValueError, OSError):  # not a pipe: the lifetime alone ends it
        pass
    print("PORT %d" % listener.getsockname()[1], flush=True)

    deadline = time.monotonic() + args.lifetime
    with open(os.path.join(root, "maillog"), "ab", buffering=0) as maillog:
        running = True
        try:
            while running and time.monotonic() < deadline:
                for key, _ in selector.select(timeout=min(0.5, max(0.0, deadline - time.monotonic()))):
                    if key.data == "log":
                        maillog.write(log.recv(65536).rstrip(b"\n") + b"\n")
                    elif key.data == "status":
                        os.read(status_read, 4096)
                    elif key.data == "smtpd":
                        connection, _ = listener.accept()
                        children.serve_connection(os.path.join(programs, "smtpd"), connection)
                    elif key.data == "stdin":
                        if not os.read(sys.stdin.fileno(), 4096):
                            running = False
                children.reap()
        except Terminated:
            pass
        finally:
            children.stop()
        # What the daemons logged while they stopped.
        log.setblocking(False)
        try:
            while True:
                maillog.write(log.recv(65536).rstrip(b"\n") + b"\n")
        except OSError:
            pass
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="folder for the instance's configuration, queue and log")
    parser.add_argument("--filter-port", type=int, required=True, help="the SMTP server that stores the messages")
    parser.add_argument("--tls-cert", required=True, help="certificate chain (PEM)")
    parser.add_argument("--tls-key", required=True, help="its private key (PEM)")
    parser.add_argument("--tls-version", choices=sorted(PROTOCOLS), default="any")
    parser.add_argument("--lifetime", type=float, default=240.0)
    parser.add_argument("--cyrus-config", help="Cyrus SASL's smtpd.conf")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE", help="a main.cf setting")
    args = parser.parse_args()
    sys.exit(serve(args))


if __name__ == "__main__":
    main()
