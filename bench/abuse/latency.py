#!/usr/bin/env python3
"""Latency of well-behaved clients while others send hostile JSON.

Runs against a server that is already listening (bench/abuse/run.sh starts
one). Three scenarios, each printing the probe's latency percentiles:

  http   4 clients post 1 MiB bodies of [0,0,0,...] to /api/auth/login as fast
         as they can; the probe times GET /ping on its own keep-alive connection.
  arrays one room member sends 1 MiB arrays (--array-bytes) as signalling
         messages, back to back; a quiet member of the same room times ping -> pong.
  leave  a 40-member room; two members flood {"type":"leave"}; a quiet member
         times ping -> pong.

  latency.py --port P --secret S [--seconds 10] [--scenario http,arrays,leave]
"""
import argparse
import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import struct
import threading
import time
import uuid

def hostile(size):
    """[0,0,...,0] padded with blanks to exactly size bytes."""
    body = b"[" + b"0," * ((size - 2) // 2 - 1) + b"0]"
    return body + b" " * (size - len(body))


HOSTILE = hostile(1 << 20)


def percentiles(samples):
    if not samples:
        return "no samples"
    s = sorted(samples)
    pick = lambda q: s[min(len(s) - 1, int(q * len(s)))] * 1000
    return "n=%d p50=%.2f ms p99=%.2f ms max=%.2f ms" % (len(s), pick(0.5), pick(0.99), s[-1] * 1000)


def post(port, path, body, token=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    c.request("POST", path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=")


def mint(secret, user_id):
    """An access token for a made-up user id, signed with the server's secret."""
    now = int(time.time())
    head = b64url(b'{"alg":"HS256","typ":"JWT"}')
    claims = b64url(json.dumps({"exp": now + 3600, "nbf": now, "iat": now, "sub": user_id, "type": "access",
                                "jti": str(now)}).encode())
    sig = b64url(hmac.new(secret.encode(), head + b"." + claims, hashlib.sha256).digest())
    return (head + b"." + claims + b"." + sig).decode()


def account(port, name):
    creds = json.dumps({"username": name, "password": "passw0rd1"})
    post(port, "/api/auth/register", creds)
    status, data = post(port, "/api/auth/login", creds)
    if status != 200:
        raise SystemExit("login of %s failed: %d %s" % (name, status, data[:200]))
    return json.loads(data)["data"]["token"]


class WS:
    """A minimal client: masked text frames out, whole frames in."""

    def __init__(self, port, room, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /api/ws/%s?access_token=%s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n"
                           % (room, token, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("handshake refused")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise SystemExit("handshake refused: %r" % head[:200])

    @staticmethod
    def frame(payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        full = (mask * (n // 4 + 1))[:n]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(full, "big")).to_bytes(n, "big") if n else b""
        return head + mask + masked

    def send(self, payload):
        self.sock.sendall(self.frame(payload))

    def recv(self):
        while True:
            if len(self.buf) >= 2:
                n = self.buf[1] & 0x7F
                at = 2
                if n == 126:
                    if len(self.buf) < 4:
                        n = None
                    else:
                        n, at = struct.unpack("!H", self.buf[2:4])[0], 4
                elif n == 127:
                    if len(self.buf) < 10:
                        n = None
                    else:
                        n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
                if n is not None and len(self.buf) >= at + n:
                    payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
                    return payload
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk


def probe_pings(quiet, seconds):
    samples, lost = [], 0
    quiet.sock.settimeout(5)
    end = time.monotonic() + seconds
    stamp = 0
    while time.monotonic() < end:
        stamp += 1
        start = time.monotonic()
        quiet.send(json.dumps({"type": "ping", "data": {"timestamp": stamp}}).encode())
        # A pong can be dropped from a queue full of broadcasts: give up on it
        # after 5 s even while other messages keep arriving.
        try:
            while True:
                m = json.loads(quiet.recv())
                if m.get("type") == "pong" and m.get("data", {}).get("timestamp") == stamp:
                    samples.append(time.monotonic() - start)
                    break
                if time.monotonic() - start > 5:
                    raise socket.timeout
        except socket.timeout:
            lost += 1
        time.sleep(0.01)
    return samples, lost


def flood(stop, send):
    sent = 0
    while not stop.is_set():
        try:
            send()
            sent += 1
        except OSError as e:
            print("flooder stopped after %d sends: %s" % (sent, e))
            return


def scenario_http(port, seconds):
    stop = threading.Event()

    def attacker():
        s = socket.create_connection(("127.0.0.1", port))
        request = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\n\r\n" % len(HOSTILE)) + HOSTILE
        s.settimeout(30)
        while not stop.is_set():
            try:
                s.sendall(request)
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise OSError
                    got += chunk
                head, rest = got.split(b"\r\n\r\n", 1)
                length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
                while len(rest) < length:
                    rest += s.recv(65536)
            except OSError:
                s.close()
                s = socket.create_connection(("127.0.0.1", port))
                s.settimeout(30)

    threads = [threading.Thread(target=attacker, daemon=True) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        c.request("GET", "/ping")
        c.getresponse().read()
        samples.append(time.monotonic() - start)
        time.sleep(0.01)
    stop.set()
    print("http   /ping under 4 x 1 MiB hostile login bodies:", percentiles(samples))


def room_with(port, token):
    status, data = post(port, "/api/rooms/create", b"", token)
    if status != 200:
        raise SystemExit("room creation failed: %d %s" % (status, data[:200]))
    return json.loads(data)["data"]["room"]["id"]


def scenario_arrays(port, seconds, tokens, size):
    room = room_with(port, tokens[0])
    quiet = WS(port, room, tokens[0])
    loud = WS(port, room, tokens[1])
    for ws in (quiet, loud):
        ws.send(b'{"type":"join"}')
    stop = threading.Event()
    frame = WS.frame(hostile(size))
    threading.Thread(target=flood, args=(stop, lambda: loud.sock.sendall(frame)), daemon=True).start()
    time.sleep(0.5)
    samples, lost = probe_pings(quiet, seconds)
    stop.set()
    print("arrays pong of a quiet member while another sends %d KiB arrays:" % (size // 1024), percentiles(samples), "lost", lost)


def scenario_leave(port, seconds, tokens):
    room = room_with(port, tokens[0])
    members = [WS(port, room, t) for t in tokens[:40]]
    for ws in members:
        ws.send(b'{"type":"join"}')
    quiet, loud = members[0], members[1:3]
    stop = threading.Event()
    burst = WS.frame(b'{"type":"leave"}') * 64
    for ws in loud:
        threading.Thread(target=flood, args=(stop, lambda ws=ws: ws.sock.sendall(burst)), daemon=True).start()
    time.sleep(0.5)
    samples, lost = probe_pings(quiet, seconds)
    stop.set()
    print("leave  pong of a quiet member while two of 40 flood leave:", percentiles(samples), "lost", lost)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--secret", required=True, help="the server's token secret, to mint members' tokens")
    ap.add_argument("--scenario", default="http,arrays,leave")
    ap.add_argument("--array-bytes", type=int, default=1 << 20, help="size of each array message (arrays)")
    a = ap.parse_args()
    wanted = a.scenario.split(",")
    tokens = []
    if "arrays" in wanted or "leave" in wanted:
        # The room's creator needs a real account; the other members' tokens are minted.
        tokens = [account(a.port, "m%s" % os.urandom(4).hex())]
        tokens += [mint(a.secret, str(uuid.uuid4())) for _ in range(39)]
    if "http" in wanted:
        scenario_http(a.port, a.seconds)
    if "arrays" in wanted:
        scenario_arrays(a.port, a.seconds, tokens, a.array_bytes)
    if "leave" in wanted:
        scenario_leave(a.port, a.seconds, tokens)


if __name__ == "__main__":
    main()
