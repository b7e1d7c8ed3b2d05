"""A real TLS front for the fixture servers: Debian's nghttpx, speaking HTTP/2 (or,
for comparison, only HTTP/1.1) to the client and HTTP/1.1 to the plain fixture
servers behind it, and a CONNECT proxy that tunnels to it.

    Front(catalog_backend, files_backend, protocol)  "h2" or "http/1.1"
    TunnelProxy(front)                               https_proxy for the catalog

Requests for the catalog host go to `catalog_backend`, all others to
`files_backend`. The front's certificate, from the shared CA, is valid for the
catalog host and for 127.0.0.1. Its access log records the protocol each
request was answered in. Both stop by themselves after `lifetime` seconds.
"""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading

import fixtures

NGHTTPX = shutil.which("nghttpx") or "/usr/sbin/nghttpx"

_front_certificate = None


def front_certificate():
    global _front_certificate
    if _front_certificate is None:
        _front_certificate = fixtures.shared_ca().issue(fixtures.CATALOG_HOST, stem="front", also=["IP:127.0.0.1"])
    return _front_certificate


class Front(fixtures._Lifetime):
    def __init__(self, catalog_backend, files_backend, protocol="h2", lifetime=fixtures.DEFAULT_LIFETIME):
        self.protocol = protocol
        self.dir = tempfile.mkdtemp(prefix="dromlin-front-")
        self.access_log = os.path.join(self.dir, "access.log")
        self.error_log = os.path.join(self.dir, "error.log")
        cert, key = front_certificate()
        # The socket is ours: bound and listening before nghttpx starts, so no port
        # can be taken in between and a client that comes early waits in the backlog.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        self.port = listener.getsockname()[1]
        argv = [
            # timeout(1) ends it even when this process dies without stopping it.
            "timeout", "-s", "TERM", "-k", "5", str(int(lifetime) + 5), NGHTTPX,
            "--conf=/dev/null", "--single-process", "--workers=1", "--no-ocsp",
            "--frontend=127.0.0.1,%d" % self.port,
            "--backend=127.0.0.1,%d;%s" % (catalog_backend.port, fixtures.CATALOG_HOST),
            "--backend=127.0.0.1,%d" % files_backend.port,
            "--npn-list=" + protocol,
            "--accesslog-file=" + self.access_log, "--accesslog-write-early",
            "--accesslog-format=$alpn $status $path",
            "--errorlog-file=" + self.error_log,
            key, cert,
        ]
        env = dict(os.environ, NGHTTPX_ACCEPT_1="tcp,%d" % listener.fileno())
        try:
            self.proc = subprocess.Popen(argv, env=env, pass_fds=[listener.fileno()], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            listener.close()
        self._start_lifetime(lifetime)
        try:
            self._wait_ready()
        except Exception:
            self.stop()
            raise

    def _wait_ready(self):
        """One TLS handshake: nghttpx has taken the socket and presents its certificate."""
        context = ssl.create_default_context(cafile=fixtures.shared_ca().cert)
        context.set_alpn_protocols([self.protocol])
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=15) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                    if tls.selected_alpn_protocol() != self.protocol:
                        raise RuntimeError("nghttpx chose %r" % tls.selected_alpn_protocol())
        except (OSError, RuntimeError) as e:
            raise RuntimeError("nghttpx did not come up (%s): %s" % (e, self.errors())) from None

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def answered(self):
        """(protocol, status, path) of each request so far, in order."""
        try:
            with open(self.access_log) as f:
                return [tuple(line.split(" ", 2)) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def errors(self):
        try:
            with open(self.error_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _shut(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class TunnelProxy(fixtures._ListeningServer):
    """A CONNECT proxy on 127.0.0.1 that tunnels to `front` whatever host was asked
    for, the way a corporate proxy passes TLS through. Records the targets in `connects`."""

    def __init__(self, front, lifetime=fixtures.DEFAULT_LIFETIME):
        self.front = front
        self.connects = []
        self._open = set()
        self._lock = threading.Lock()
        self._listen(lifetime)

    def _track(self, s):
        with self._lock:
            if self._stopped:
                s.close()
                return False
            self._open.add(s)
            return True

    def _serve(self, conn, _addr):
        if not self._track(conn):
            return
        conn.settimeout(30)
        upstream = None
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            parts = head.split(b"\r\n", 1)[0].decode("latin-1").split()
            if len(parts) < 2 or parts[0] != "CONNECT":
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            self.connects.append(parts[1])
            upstream = socket.create_connection(("127.0.0.1", self.front.port), timeout=30)
            if not self._track(upstream):
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            back = threading.Thread(target=_pump, args=(upstream, conn), daemon=True)
            back.start()
            _pump(conn, upstream)
            back.join(30)
        except OSError:
            pass
        finally:
            for s in (conn, upstream):
                if s is not None:
                    with self._lock:
                        self._open.discard(s)
                    s.close()

    def _shut(self):
        # Taken under the lock, after `_stopped` is set: a socket _track lets in is in it.
        with self._lock:
            open_sockets = list(self._open)
        for s in open_sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        super()._shut()
        for s in open_sockets:
            s.close()


def _pump(src, dst):
    """Copies until `src` ends, then passes the end on."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
