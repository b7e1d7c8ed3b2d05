"""A loopback stand-in for the catalog service, lean enough to time a client against.

A CONNECT proxy on 127.0.0.1 that answers every tunnel itself over TLS, with a
certificate for the catalog, distribution and package hosts signed by a
throw-away CA. Requests are answered from a table of paths (404 otherwise) on
kept-alive connections, with TCP_NODELAY: a response written as two segments
would otherwise wait for the client's delayed acknowledgement, 40 ms each.
Everything stops by itself after `lifetime` seconds at the latest.
"""

import os
import socket
import ssl
import subprocess
import threading
import time

HOSTS = ("swscan.apple.com", "swdist.apple.com", "swcdn.apple.com")
SMALL_BODY = 1 << 20  # sent in one piece with its head


def _openssl(directory, *args):
    subprocess.run(["openssl", *args], cwd=directory, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates(directory):
    """Writes a CA and a server certificate for HOSTS into `directory`;
    returns (ca_file, cert_file, key_file)."""
    _openssl(directory, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "2", "-subj", "/CN=dromlin bench CA")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % ",".join("DNS:" + h for h in HOSTS))
    _openssl(directory, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=" + HOSTS[0])
    _openssl(directory, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return tuple(os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key"))


class CatalogProxy:
    def __init__(self, routes, cert_file, key_file, lifetime, delays=None):
        self.routes = routes
        self.delays = delays or {}  # path to the seconds its answer waits, as over a link far away
        self.lock = threading.Lock()
        self.waiting = self.most_waiting = 0  # delayed answers under way, and the most at once
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert_file, key_file)
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=16)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._stopped = False
        threading.Thread(target=self._accept, daemon=True).start()
        self._timer = threading.Timer(lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()

    def stop(self):
        if not self._stopped:
            self._stopped = True
            self._timer.cancel()
            self.sock.close()

    def _accept(self):
        while not self._stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_head(sock, buf):
        """Returns (head, rest) or (None, b"") when the peer closes first."""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return None, b""
            buf += chunk
        head, rest = buf.split(b"\r\n\r\n", 1)
        return head, rest

    def _tunnel(self, conn):
        sock = conn
        conn.settimeout(30)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            head, _ = self._read_head(conn, b"")
            if head is None or not head.startswith(b"CONNECT "):
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            tls = sock = self.context.wrap_socket(conn, server_side=True)
            buf = b""
            while not self._stopped:
                head, buf = self._read_head(tls, buf)
                if head is None:
                    return
                path = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
                body = self.routes.get(path)
                if path in self.delays:
                    with self.lock:
                        self.waiting += 1
                        self.most_waiting = max(self.most_waiting, self.waiting)
                    time.sleep(self.delays[path])
                    with self.lock:
                        self.waiting -= 1
                if body is None:
                    tls.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                    continue
                top = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
                if len(body) <= SMALL_BODY:
                    tls.sendall(top + body)
                else:
                    tls.sendall(top)
                    tls.sendall(body)
        except (OSError, ssl.SSLError, IndexError):
            pass
        finally:
            sock.close()
