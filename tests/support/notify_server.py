#!/usr/bin/python3
"""Real SMTP and HTTP servers on 127.0.0.1 for the notification tests.

Every message the SMTP server takes is written to SPOOL/mail-N.eml (the
envelope first, as X-Envelope-From / X-Envelope-To lines). Every POST the
HTTP server takes is written to SPOOL/hook-N.json with its headers in
SPOOL/hook-N.headers. With --secret, a POST whose X-Zk40-Signature is not
the HMAC-SHA256 of its body is answered 401 and written as
SPOOL/rejected-N.json instead. A POST to /fail is answered 500. With --auth USER:PASSWORD the SMTP
server takes mail only after that login (offered without TLS, as a local
relay would).

Prints "READY" once both listen; ends on SIGTERM.
"""
import argparse
import hashlib
import hmac
import http.server
import itertools
import os
import signal
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

counter = itertools.count(1)
lock = threading.Lock()


def spool_write(spool, name, data):
    tmp = os.path.join(spool, "." + name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(spool, name))


class MailHandler:
    def __init__(self, spool):
        self.spool = spool

    async def handle_DATA(self, server, session, envelope):
        with lock:
            n = next(counter)
        head = "X-Envelope-From: %s\r\nX-Envelope-To: %s\r\n" % (
            envelope.mail_from, ",".join(envelope.rcpt_tos))
        spool_write(self.spool, "mail-%d.eml" % n, head.encode() + envelope.original_content)
        return "250 OK"


def make_http_handler(spool, secret):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with lock:
                n = next(counter)
            if self.path == "/fail":
                self.send_response(500)
                self.end_headers()
                return
            ok = True
            if secret is not None:
                want = "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
                ok = hmac.compare_digest(want, self.headers.get("X-Zk40-Signature", ""))
            name = ("hook-%d" if ok else "rejected-%d") % n
            spool_write(spool, name + ".headers", str(self.headers).encode())
            spool_write(spool, name + ".json", body)
            self.send_response(200 if ok else 401)
            self.send_header("Content-Length", "0")
            self.end_headers()

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--spool", required=True)
    p.add_argument("--smtp-port", type=int, required=True)
    p.add_argument("--http-port", type=int, required=True)
    p.add_argument("--secret")
    p.add_argument("--auth")
    a = p.parse_args()
    os.makedirs(a.spool, exist_ok=True)
    extra = {}
    if a.auth:
        user, password = a.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, data):
            ok = data.login.decode() == user and data.password.decode() == password
            return AuthResult(success=ok)

        extra = dict(authenticator=authenticator, auth_require_tls=False, auth_required=True)
    smtp = Controller(MailHandler(a.spool), hostname="127.0.0.1", port=a.smtp_port, **extra)
    smtp.start()
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    web = http.server.ThreadingHTTPServer(("127.0.0.1", a.http_port),
                                          make_http_handler(a.spool, a.secret))
    threading.Thread(target=web.serve_forever, daemon=True).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    print("READY", flush=True)
    done.wait()
    web.shutdown()
    smtp.stop()


if __name__ == "__main__":
    sys.exit(main())
