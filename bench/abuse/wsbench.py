"""Shared by the WebSocket memory benchmarks of this folder: starts a Release
server in a temporary directory, talks to its REST API and speaks just enough
WebSocket (masked client frames, unfragmented server frames) to join rooms
and send signalling messages. Standard library only."""
import base64
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

SECRET = "Bench-Secret-0123456789-abcdefghijkl"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    """A server process on a free loopback port with a fresh database."""

    def __init__(self, binary, db_params=""):
        self.tmp = tempfile.mkdtemp()
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        env = dict(os.environ, QUILLMESH_MODE="release", JWT_SECRET=SECRET)
        self.log = open(os.path.join(self.tmp, "server.log"), "wb")
        self.proc = subprocess.Popen(
            [binary, "-addr", f"127.0.0.1:{self.port}", "-db", os.path.join(self.tmp, "bench.db") + db_params],
            env=env, stdout=subprocess.DEVNULL, stderr=self.log)
        for _ in range(100):
            try:
                self.request("GET", "/health")
                break
            except OSError:
                time.sleep(0.1)
        self.rest = http.client.HTTPConnection("127.0.0.1", self.port)

    @property
    def pid(self):
        return self.proc.pid

    def request(self, method, path, body=None, token=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port)
        try:
            return self._do(c, method, path, body, token)
        finally:
            c.close()

    def call(self, method, path, body=None, token=None):
        """Over one kept-alive connection."""
        return self._do(self.rest, method, path, body, token)

    @staticmethod
    def _do(c, method, path, body, token):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        c.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        r = c.getresponse()
        data = r.read()
        return json.loads(data) if data.startswith(b"{") else data

    def user(self, name, password="passw0rd1"):
        """Registers name and returns (token, user id)."""
        creds = {"username": name, "password": password}
        self.call("POST", "/api/auth/register", creds)
        token = self.call("POST", "/api/auth/login", creds)["data"]["token"]
        me = self.call("GET", "/api/auth/me", token=token)["data"]
        return token, me["id"]

    def create_room(self, token):
        return self.call("POST", "/api/rooms/create", token=token)["data"]["room"]["id"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class WS:
    def __init__(self, port, room, token):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /api/ws/{room}?access_token={token} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           f"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           f"Sec-WebSocket-Key: {key}\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            more = self.sock.recv(4096)
            if not more:
                raise ConnectionError("no upgrade")
            self.buf += more
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head.decode(errors="replace"))

    def send(self, text):
        payload = text.encode() if isinstance(text, str) else text
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        # A zero mask leaves the payload as it is: no per-byte work here.
        self.sock.sendall(header + b"\0\0\0\0" + payload)

    def _need(self, n):
        while len(self.buf) < n:
            more = self.sock.recv(65536)
            if not more:
                raise ConnectionError("closed")
            self.buf += more

    def recv(self):
        self._need(2)
        n = self.buf[1] & 0x7F
        at = 2
        if n == 126:
            self._need(4)
            n = struct.unpack("!H", self.buf[2:4])[0]
            at = 4
        elif n == 127:
            self._need(10)
            n = struct.unpack("!Q", self.buf[2:10])[0]
            at = 10
        self._need(at + n)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return payload

    def close(self):
        self.sock.close()
