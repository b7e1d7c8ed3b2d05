"""Loopback fixtures for the end-to-end tests.

The real catalog URL (https://swscan.apple.com/...) is reached through a local
CONNECT proxy that terminates TLS with a certificate signed by a throw-away CA;
distribution files and packages come from plain HTTP servers on 127.0.0.1.
Every server stops by itself after `lifetime` seconds.
"""

import datetime
import atexit
import http.server
import itertools
import os
import plistlib
import re
import select
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

CATALOG_HOST = "swscan.apple.com"
CATALOG_PATH = ("/content/catalogs/others/index-11-10.15-10.14-10.13-10.12-10.11-10.10-10.9-"
                "mountainlion-lion-snowleopard-leopard.merged-1.sucatalog")
DEFAULT_LIFETIME = 120.0

DROMLIN_BIN = os.environ.get("DROMLIN_BIN", "build/dromlin")
TEST_HOST_BIN = os.environ.get("DROMLIN_TEST_HOST_BIN", "build/tests/dromlin-test-host")


# ---- certificates ----

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


class CertificateAuthority:
    """A CA made with openssl in `directory`, able to sign server certificates."""

    def __init__(self, directory, name="dromlin test CA"):
        self.dir = directory
        self.key = os.path.join(directory, "ca.key")
        self.cert = os.path.join(directory, "ca.pem")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", self.cert,
                 "-days", "2", "-subj", "/CN=" + name, cwd=directory)

    def issue(self, hostname, stem=None, also=()):
        """Returns (certfile, keyfile) for `hostname`, signed by this CA; `also` lists
        more subject alternative names ("DNS:…", "IP:…")."""
        stem = stem or hostname
        key = os.path.join(self.dir, stem + ".key")
        csr = os.path.join(self.dir, stem + ".csr")
        cert = os.path.join(self.dir, stem + ".pem")
        ext = os.path.join(self.dir, stem + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % ",".join(["DNS:" + hostname, *also]))
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
                 "/CN=" + hostname, cwd=self.dir)
        _openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
                 "-out", cert, "-days", "2", "-extfile", ext, cwd=self.dir)
        return cert, key


_shared_ca = None


def shared_ca():
    """One CA and catalog-host certificate per test process."""
    global _shared_ca
    if _shared_ca is None:
        d = tempfile.mkdtemp(prefix="dromlin-ca-")
        atexit.register(shutil.rmtree, d, True)
        ca = CertificateAuthority(d)
        ca.server_cert = ca.issue(CATALOG_HOST)
        _shared_ca = ca
    return _shared_ca


# ---- sites: what a server answers ----

class Route:
    """One answer. `body` is sent with a Content-Length unless told otherwise.

    content_length: None = len(body), False = no header (connection closed after
        the body), or any value to announce (an int or a raw string).
    cut_after: close the connection after this many body bytes.
    raw: bytes sent instead of a response, then the connection is closed.
    chunked: send the body in chunks of this size.
    """

    def __init__(self, body=b"", status=200, reason=None, headers=None, content_length=None,
                 cut_after=None, raw=None, chunked=None, location=None):
        self.body = body if isinstance(body, bytes) else body.encode()
        self.status = status
        self.reason = reason
        self.headers = dict(headers or {})
        self.content_length = content_length
        self.cut_after = cut_after
        self.raw = raw
        self.chunked = chunked
        if location is not None:
            self.headers["Location"] = location


class Site:
    """Routes by path; records every request as (connection id, path). A route
    is a Route, or an object whose serve(handler) answers (ResumableFile)."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()

    def add(self, path, route=None, **kwargs):
        self.routes[path] = route if route is not None else Route(**kwargs)
        return path

    def paths_requested(self):
        with self.lock:
            return [p for _, p in self.requests]

    def connections(self):
        with self.lock:
            return len({c for c, _ in self.requests})

    def serve(self, handler):
        with self.lock:
            self.requests.append((handler.connection_id, handler.path))
        route = self.routes.get(handler.path)
        if hasattr(route, "serve"):
            return route.serve(handler)  # a route that answers for itself (ResumableFile)
        if route is None:
            route = Route(b"not here", status=404)
        if route.raw is not None:
            handler.wfile.write(route.raw)
            handler.wfile.flush()
            handler.close_connection = True
            return
        handler.send_response(route.status, route.reason)
        body = route.body
        for k, v in route.headers.items():
            handler.send_header(k, v)
        if route.chunked:
            handler.send_header("Transfer-Encoding", "chunked")
        elif route.content_length is None:
            handler.send_header("Content-Length", str(len(body)))
        elif route.content_length is not False:
            handler.send_header("Content-Length", str(route.content_length))
        if route.content_length is False or route.cut_after is not None:
            handler.send_header("Connection", "close")
            handler.close_connection = True
        handler.end_headers()
        if route.chunked:
            for i in range(0, len(body), route.chunked):
                part = body[i:i + route.chunked]
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            handler.wfile.write(b"0\r\n\r\n")
        elif route.cut_after is not None:
            handler.wfile.write(body[:route.cut_after])
        else:
            handler.wfile.write(body)
        handler.wfile.flush()


_connection_numbers = itertools.count(1)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    site = None  # set per server class

    def setup(self):
        super().setup()
        # Numbered, not id(): ids of closed sockets get reused.
        self.connection_id = next(_connection_numbers)

    def do_GET(self):
        self.server_site.serve(self)

    def log_message(self, *args):
        pass


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Lifetime:
    """Shuts a server down after `lifetime` seconds, or when the `with` block ends,
    or on `stop`, once: by its `_shut`."""

    _stopped = False

    def _start_lifetime(self, lifetime):
        self._timer = threading.Timer(lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()

    def stop(self):
        if not self._stopped:
            self._stopped = True
            self._timer.cancel()
            self._shut()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class HttpServer(_Lifetime):
    """A plain HTTP/1.1 server on 127.0.0.1 serving `site` (keep-alive on), or
    answering with `handler`, a request handler class of the caller's."""

    def __init__(self, site=None, lifetime=DEFAULT_LIFETIME, handler=None):
        self.site = site or Site()
        self._handler = handler or type("Handler", (_Handler,), {"server_site": self.site})
        self.port = 0
        self._listen()
        self._start_lifetime(lifetime)

    def _listen(self):
        self.httpd = _ThreadingServer(("127.0.0.1", self.port), self._handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def down(self):
        """Closes the port, as a server does while it restarts (connections are refused);
        answers under way go on. Callable from a route."""
        self.httpd.shutdown()
        self.httpd.server_close()

    def up(self):
        """Opens the same port again after `down`."""
        handle_error = self.httpd.handle_error
        self._listen()
        self.httpd.handle_error = handle_error

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _shut(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Listener:
    """A listening socket on 127.0.0.1 whose own thread hands every connection
    to `handle(conn, addr)`, each on a thread of its own."""

    def __init__(self, handle):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self._closing = False
        self._acceptor = threading.Thread(target=self._accept, args=(handle,), daemon=True)
        self._acceptor.start()

    def _accept(self, handle):
        while not self._closing:
            try:
                conn, addr = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn, addr), daemon=True).start()

    def close(self):
        self._closing = True
        # Wake the accepting thread and wait for it before the descriptor is
        # closed: once closed, its number can be handed to the next test's
        # socket, and a late accept() on it would serve that test from here.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if threading.current_thread() is not self._acceptor:
            self._acceptor.join()
        self.sock.close()


class _ListeningServer(_Lifetime):
    """A server on a Listener of its own, which hands it each connection by `_serve`."""

    def _listen(self, lifetime):
        self.listener = Listener(self._serve)
        self.port = self.listener.port
        self._start_lifetime(lifetime)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _shut(self):
        self.listener.close()


class Silent(_ListeningServer):
    """Accepts connections on 127.0.0.1 and never sends a byte nor reads one, until
    it stops. `accepted` is set with the first connection."""

    def __init__(self, lifetime=DEFAULT_LIFETIME):
        self.accepted = threading.Event()
        self._stopping = threading.Event()
        self._listen(lifetime)

    def _serve(self, conn, addr):
        self.accepted.set()
        self._stopping.wait()
        conn.close()

    def _shut(self):
        self._stopping.set()
        super()._shut()


class ConnectProxy(_ListeningServer):
    """An HTTP CONNECT proxy on 127.0.0.1 that terminates TLS itself.

    Tunnels to the catalog host are answered by `site` over TLS with
    `certificate` ((certfile, keyfile); by default the shared CA's certificate
    for the catalog host). Records the CONNECT targets in `connects`.
    """

    def __init__(self, site=None, certificate=None, lifetime=DEFAULT_LIFETIME):
        self.site = site or Site()
        self.connects = []
        cert, key = certificate or shared_ca().server_cert
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.handler = type("Handler", (_Handler,), {"server_site": self.site})
        self._listen(lifetime)

    def _serve(self, conn, addr):
        conn.settimeout(30)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            first = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = first.split()
            if len(parts) < 2 or parts[0] != "CONNECT":
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            self.connects.append(parts[1])
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            try:
                tls = self.context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                return  # the client refused our certificate
            try:
                self.handler(tls, addr, self)
            finally:
                tls.close()
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


# ---- catalogs ----

def bootcamp_product(dist_url=None, pkg_url=None, post_date=None, metadata="https://example.invalid/BootCamp/x.smd",
                     **extra):
    """A catalog product record; leave out what should be missing."""
    p = {"ServerMetadataURL": metadata}
    if dist_url is not None:
        p["Distributions"] = {"English": dist_url}
    if pkg_url is not None:
        p["Packages"] = [{"URL": pkg_url}]
    if post_date is not None:
        p["PostDate"] = post_date
    p.update(extra)
    return p


def catalog_bytes(products, fmt="xml"):
    """`products` is a list of (product id, record) pairs, kept in that order."""
    root = {"CatalogVersion": 2, "Products": dict(products)}
    return plistlib.dumps(root, fmt=plistlib.FMT_BINARY if fmt == "binary" else plistlib.FMT_XML,
                          sort_keys=False)


def date(*args):
    return datetime.datetime(*args)


def distribution(*models):
    """A distribution file naming `models`."""
    inner = "".join("<string>%s</string>" % m for m in models)
    return ('<?xml version="1.0" encoding="utf-8"?><installer-gui-script><script>var models = [%s];'
            '</script></installer-gui-script>' % inner).encode()


# ---- running the binary ----

class Run:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.out = completed.stdout.decode("utf-8", "replace")
        self.err = completed.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return "Run(rc=%r)\n--- stdout ---\n%s\n--- stderr ---\n%s" % (self.returncode, self.out, self.err)


def base_env(proxy=None, tmpdir=None, ca=None):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "curl_ca_bundle",
                                "ssl_cert_file", "ssl_cert_dir")}
    if proxy is not None:
        env["https_proxy"] = proxy.url
    env["SSL_CERT_FILE"] = ca or shared_ca().cert
    if tmpdir is not None:
        env["TMPDIR"] = tmpdir
    return env


def run_dromlin(args, env, cwd=None, binary=None, timeout=120):
    completed = subprocess.run([binary or DROMLIN_BIN, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return Run(completed)


class E2ETestCase(unittest.TestCase):
    """Gives each test a work directory, a catalog proxy and a file server."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="dromlin-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.tmpdir = os.path.join(self.work, "tmp")
        self.outdir = os.path.join(self.work, "out")
        os.mkdir(self.tmpdir)
        os.mkdir(self.outdir)
        self.catalog_site = Site()
        self.proxy = ConnectProxy(self.catalog_site)
        self.addCleanup(self.proxy.stop)
        self.files = HttpServer()
        self.addCleanup(self.files.stop)

    def set_catalog(self, products, fmt="xml", **route):
        self.catalog_site.add(CATALOG_PATH, Route(catalog_bytes(products, fmt), **route))

    def serve(self, path, body=b"", **route):
        """Serves `body` at `path` on the file server; returns its URL."""
        self.files.site.add(path, Route(body, **route))
        return self.files.url(path)

    def env(self, **extra):
        env = base_env(self.proxy, self.tmpdir)
        env.update(extra)
        return env

    def run_dromlin(self, *args, env=None, binary=None, cwd=None, timeout=120):
        return run_dromlin(list(args), env or self.env(), cwd=cwd, binary=binary, timeout=timeout)

    def assertScratchGone(self):
        self.assertEqual(os.listdir(self.tmpdir), [], "scratch directory left behind")

    def other_file_system_tmpdir(self):
        """A temporary directory on /dev/shm, removed afterwards; skips the test
        unless that is a writable file system other than the output directory's."""
        shm = "/dev/shm"
        if not (os.path.isdir(shm) and os.access(shm, os.W_OK)):
            self.skipTest("no writable /dev/shm")
        if os.stat(shm).st_dev == os.stat(self.outdir).st_dev:
            self.skipTest("/dev/shm and the output directory share a file system")
        tmp = tempfile.mkdtemp(prefix="dromlin-e2e-", dir=shm)
        self.addCleanup(shutil.rmtree, tmp, True)
        return tmp

    def assertMessagesInOrder(self, run, *messages):
        """Each message is a status message (text, line end, empty line) after the one before."""
        self.assertInOrder(run.out, *(m + "\n\n" for m in messages))

    def assertInOrder(self, text, *parts):
        """Each of `parts` in `text`, one after the other."""
        at = 0
        for p in parts:
            found = text.find(p, at)
            self.assertNotEqual(found, -1, "%r missing or out of order in\n%s" % (p, text))
            at = found + len(p)


# ---- waiting on events ----

def wait_until(condition, what, bound=30.0):
    """Polls `condition` until it holds; fails after `bound` seconds (a hang, not a slow run)."""
    end = time.monotonic() + bound
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.02)


def read_until(stream, wanted, bound=30.0):
    """Reads `stream` until `wanted` has come or `bound` seconds have passed; returns what came."""
    end = time.monotonic() + bound
    seen = b""
    while wanted not in seen:
        left = end - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            break
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            break
        seen += chunk
    return seen


def finish(proc, seen=b"", bound=60.0):
    """Waits for `proc` to end, killing it after `bound` seconds (a hang); returns its
    status, its standard output after `seen` (what was read of it before) and its error stream."""
    try:
        out, err = proc.communicate(timeout=bound)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("dromlin did not end")
    return proc.returncode, (seen + out).decode(), err.decode()


def bytes_sent(route):
    """Body bytes a ResumableFile sent, once every request it took has ended."""
    wait_until(lambda: len(route.sent) == len(route.requests), "the server to finish its answers")
    return sum(route.sent)


# ---- stand-in programs ----

def write_script(directory, name, body):
    """Writes an executable /bin/sh script `name` into `directory`; returns its path."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def prepend_path(env, directory):
    """A copy of `env` in which programs are looked up in `directory` first."""
    env = dict(env)
    env["PATH"] = directory + os.pathsep + env.get("PATH", os.defpath)
    return env


def private_mounts(test, script, *script_args):
    """The command prefix that runs a command in a private mount namespace once the
    sh `script` has prepared it (its arguments are `script_args`, then the command,
    which it starts with `exec "$@"`). Skips `test` where no such namespace can be had."""
    unshare = shutil.which("unshare")
    if unshare is None:
        test.skipTest("no unshare here")
    prefix = [unshare, "-m", "sh", "-c", "set -e\n" + script, "sh", *script_args]
    if subprocess.run(prefix + ["true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        test.skipTest("no private mount namespace for this user")
    return prefix


def silent_7z_dir(parent):
    """A directory under `parent` holding a `7z` that succeeds without output, so a
    Linux run reaches "Done." with a deterministic standard output."""
    directory = os.path.join(parent, "silent-7z")
    os.makedirs(directory, exist_ok=True)
    write_script(directory, "7z", "exit 0\n")
    return directory


# ---- certificates a client must refuse ----

def wrong_host_certificate(hostname="wrong-host.example"):
    """A certificate from the shared CA, valid, but for another host name."""
    return shared_ca().issue(hostname)


def self_signed_certificate(hostname=CATALOG_HOST):
    """A certificate for `hostname` that signs itself (no CA the client trusts)."""
    ca = shared_ca()
    key = os.path.join(ca.dir, "self-signed-%s.key" % hostname)
    cert = os.path.join(ca.dir, "self-signed-%s.pem" % hostname)
    if not os.path.exists(cert):
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                 "-subj", "/CN=" + hostname, "-addext", "subjectAltName=DNS:" + hostname, cwd=ca.dir)
    return cert, key


def expired_certificate(hostname=CATALOG_HOST):
    """A certificate for `hostname` from the shared CA whose validity ended in 2020.

    `openssl x509 -req` cannot date a certificate in the past; `openssl ca` can."""
    ca = shared_ca()
    d = os.path.join(ca.dir, "expired-" + hostname)
    cert, key = os.path.join(d, "leaf.pem"), os.path.join(d, "leaf.key")
    if os.path.exists(cert):
        return cert, key
    os.makedirs(d)
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = past\n[past]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\n"
                "serial = serial\ndefault_md = sha256\npolicy = anything\nunique_subject = no\n"
                "copy_extensions = none\nx509_extensions = leaf\n[anything]\ncommonName = supplied\n"
                "[leaf]\nsubjectAltName = DNS:%s\nbasicConstraints = CA:FALSE\n" % hostname)
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("01\n")
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", "leaf.csr", "-subj", "/CN=" + hostname,
             cwd=d)
    _openssl("ca", "-batch", "-config", "ca.cnf", "-cert", ca.cert, "-keyfile", ca.key, "-in", "leaf.csr",
             "-out", cert, "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-notext", cwd=d)
    return cert, key


# ---- answers that change or stall ----

class Turns:
    """A route answering with each of `routes` in turn, and with the last one from then on."""

    def __init__(self, *routes):
        self.routes = list(routes)
        self.served = 0


class Stall:
    """Sends the status line, the headers (Content-Length = len(body)) and the first
    `send` bytes of `body`, or nothing at all with head=False, then holds the
    connection open until `release` is set or `hold` seconds have passed.
    `started` is set once that much has been sent."""

    def __init__(self, body=b"", send=0, head=True, hold=30.0):
        self.body = body
        self.send = send
        self.head = head
        self.hold = hold
        self.started = threading.Event()
        self.release = threading.Event()


class ResumableFile:
    """A file served as content networks serve packages: with an ETag and a
    Last-Modified, `Range` (open-ended, "bytes=N-") and `If-Range` honoured
    unless ranges=False, conditional requests answered with 304. Change `body`
    and `etag` between runs to stand for a file that changed on the server.

    `plan` says what request i does to its body (requests past the plan are
    served whole):
        ("close", n)  n body bytes, then the connection closed
        ("reset", n)  n body bytes, then the connection reset
        ("stall", n)  n body bytes, then nothing until the client hangs up (at most `hold` s)
        ("pause", n)  n body bytes, then the rest once `release` is set (at most `hold` s)
        None          served whole
    `announce` replaces the Content-Length. `requests` records each request's
    headers (names in lower case), `sent` the body bytes each one was sent.
    `holding` is set once a stall or pause has begun."""

    def __init__(self, body, etag='"v1"', last_modified="Tue, 01 Dec 2026 10:00:00 GMT", ranges=True,
                 conditional=True, plan=(), announce=None, hold=30.0):
        self.body = body
        self.etag = etag
        self.last_modified = last_modified
        self.ranges = ranges
        self.conditional = conditional
        self.plan = list(plan)
        self.announce = announce
        self.hold = hold
        self.requests = []
        self.sent = []
        self.holding = threading.Event()
        self.release = threading.Event()
        self.lock = threading.Lock()

    def _validators(self, handler):
        if self.etag:
            handler.send_header("ETag", self.etag)
        if self.last_modified:
            handler.send_header("Last-Modified", self.last_modified)

    def _unchanged(self, headers):
        if not self.conditional:
            return False
        tag, since = headers.get("if-none-match"), headers.get("if-modified-since")
        if tag is not None:
            return tag == self.etag
        return since is not None and since == self.last_modified

    def serve(self, handler):
        headers = {k.lower(): v for k, v in handler.headers.items()}
        with self.lock:
            index = len(self.requests)
            self.requests.append(headers)
            body, action = self.body, self.plan[index] if index < len(self.plan) else None
        if self._unchanged(headers):
            handler.send_response(304)
            self._validators(handler)
            handler.end_headers()
            self.sent.append(0)
            return
        start, status = 0, 200
        wanted = re.fullmatch(r"bytes=(\d+)-", headers.get("range", ""))
        if self.ranges and wanted and headers.get("if-range", self.etag) in (self.etag, self.last_modified):
            start, status = int(wanted.group(1)), 206
            if start >= len(body):
                handler.send_response(416)
                handler.send_header("Content-Range", "bytes */%d" % len(body))
                handler.send_header("Content-Length", "0")
                handler.end_headers()
                self.sent.append(0)
                return
        data = body[start:]
        handler.send_response(status)
        self._validators(handler)
        handler.send_header("Accept-Ranges", "bytes")
        if status == 206:
            handler.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
        handler.send_header("Content-Length", str(self.announce if self.announce is not None else len(data)))
        if action is not None:
            handler.send_header("Connection", "close")
            handler.close_connection = True
        handler.end_headers()
        kind, n = action or ("whole", len(data))
        handler.wfile.write(data[:n])
        handler.wfile.flush()
        sent = min(n, len(data))
        if kind in ("stall", "pause"):
            self.holding.set()
            if kind == "pause":
                self.release.wait(self.hold)
                handler.wfile.write(data[n:])
                sent = len(data)
            else:
                # Until the client hangs up: its end of the connection turns readable.
                select.select([handler.connection], [], [], self.hold)
        elif kind == "reset":
            # Closed with no lingering: the peer gets a reset, not an orderly end.
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            handler.connection.close()
        self.sent.append(sent)


class Then:
    """Serves with `route`, then calls `after` before the connection closes, once:
    say, to close the server's port right after a cut."""

    def __init__(self, route, after):
        self.route = route
        self.after = after
        self.done = False

    def serve(self, handler):
        self.route.serve(handler)
        if not self.done:
            self.done = True
            self.after()


class ScriptedSite(Site):
    """A Site whose routes may also be Turns and Stall."""

    def serve(self, handler):
        route = self.routes.get(handler.path)
        if isinstance(route, Turns):
            with self.lock:
                current = route.routes[min(route.served, len(route.routes) - 1)]
                route.served += 1
            if not isinstance(current, Stall):
                one = Site()
                one.add(handler.path, current)
                one.serve(handler)
                with self.lock:
                    self.requests.append((handler.connection_id, handler.path))
                return
            route = current
        if not isinstance(route, Stall):
            return super().serve(handler)
        with self.lock:
            self.requests.append((handler.connection_id, handler.path))
        handler.close_connection = True
        if route.head:
            handler.send_response(200)
            handler.send_header("Content-Length", str(len(route.body)))
            handler.end_headers()
            handler.wfile.write(route.body[:route.send])
        handler.wfile.flush()
        route.started.set()
        route.release.wait(route.hold)


class ScriptedE2ETestCase(E2ETestCase):
    """E2ETestCase whose catalog proxy and file server serve ScriptedSites."""

    def setUp(self):
        super().setUp()
        self.proxy.stop()
        self.files.stop()
        self.catalog_site = ScriptedSite()
        self.proxy = ConnectProxy(self.catalog_site)
        self.addCleanup(self.proxy.stop)
        self.files = HttpServer(ScriptedSite())
        self.addCleanup(self.files.stop)
