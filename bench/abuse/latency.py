#!/usr/bin/env python3
"""Latency of well-behaved clients while others send hostile JSON. Each
scenario gets a fresh server, so a backlog left by one cannot slow the next,
and prints the probe's latency percentiles:

  http   4 clients post 1 MiB bodies of [0,0,0,...] to /api/auth/login as fast
         as they can; the probe times GET /ping on its own keep-alive connection.
  arrays one room member sends 1 MiB arrays (ARRAY_BYTES) as signalling
         messages, back to back; a quiet member of the same room times
         ping -> pong.
  leave  a 40-member room; two members flood {"type":"leave"}; a quiet member
         times ping -> pong, and a probe times GET /ping on new connections.

    bench/abuse/latency.py [path/to/quillmesh] [scenario ...]   (default: all three)
Environment: SECONDS (10) per scenario, ARRAY_BYTES (1048576).
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsbench import SECRET, WS, Server  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seconds = float(os.environ.get("SECONDS", "10"))
array_bytes = int(os.environ.get("ARRAY_BYTES", str(1 << 20)))


def hostile(size):
    """[0,0,...,0] padded with blanks to exactly size bytes."""
    body = b"[" + b"0," * ((size - 2) // 2 - 1) + b"0]"
    return body + b" " * (size - len(body))


def percentiles(samples):
    if not samples:
        return "no samples"
    s = sorted(samples)
    pick = lambda q: s[min(len(s) - 1, int(q * len(s)))] * 1000  # noqa: E731
    return "n=%d p50=%.2f ms p99=%.2f ms max=%.2f ms" % (len(s), pick(0.5), pick(0.99), s[-1] * 1000)


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=")


def mint(user_id):
    """An access token for a made-up user id, signed with the server's secret:
    members need distinct ids, and 40 sign-ups would cost 80 password hashes."""
    now = int(time.time())
    head = b64url(b'{"alg":"HS256","typ":"JWT"}')
    claims = b64url(json.dumps({"exp": now + 3600, "nbf": now, "iat": now, "sub": user_id, "type": "access",
                                "jti": str(now)}).encode())
    sig = b64url(hmac.new(SECRET.encode(), head + b"." + claims, hashlib.sha256).digest())
    return (head + b"." + claims + b"." + sig).decode()


def frame(payload):
    """A masked text frame, built once and sent many times."""
    n = len(payload)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 65536:
        head = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def flood(stop, send):
    sent = 0
    while not stop.is_set():
        try:
            send()
            sent += 1
        except OSError as e:
            print("  flooder stopped after %d sends: %s" % (sent, e))
            return


def probe_pings(quiet):
    samples, lost = [], 0
    quiet.sock.settimeout(5)
    end = time.monotonic() + seconds
    stamp = 0
    while time.monotonic() < end:
        stamp += 1
        start = time.monotonic()
        quiet.send(json.dumps({"type": "ping", "data": {"timestamp": stamp}}))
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


def probe_http(server, fresh=False):
    """Times GET /ping for the scenario's length, on one kept-alive connection
    or on a new one each time."""
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if fresh:
            c.close()
            c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            c.connect()
        start = time.monotonic()
        c.request("GET", "/ping")
        c.getresponse().read()
        samples.append(time.monotonic() - start)
        time.sleep(0.01)
    c.close()
    return samples


def scenario_http(server):
    stop = threading.Event()
    body = hostile(1 << 20)
    request = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body)) + body

    def attacker():
        c = None
        while not stop.is_set():
            try:
                if c is None:
                    c = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                    reader = c.makefile("rb")
                c.sendall(request)
                length = 0
                while True:
                    line = reader.readline()
                    if not line:
                        raise OSError("closed")
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                    if line == b"\r\n":
                        break
                reader.read(length)
            except OSError:
                c = None

    for _ in range(4):
        threading.Thread(target=attacker, daemon=True).start()
    time.sleep(0.5)
    samples = probe_http(server)
    stop.set()
    print("http   /ping under 4 x 1 MiB hostile login bodies:", percentiles(samples))


def room_members(server, count):
    token, _ = server.user("m" + os.urandom(4).hex())
    room = server.create_room(token)
    members = [WS(server.port, room, t) for t in [token] + [mint(str(uuid.uuid4())) for _ in range(count - 1)]]
    for ws in members:
        ws.sock.settimeout(30)
        ws.send('{"type":"join"}')
    return members


def scenario_arrays(server):
    quiet, loud = room_members(server, 2)
    stop = threading.Event()
    message = frame(hostile(array_bytes))
    threading.Thread(target=flood, args=(stop, lambda: loud.sock.sendall(message)), daemon=True).start()
    time.sleep(0.5)
    samples, lost = probe_pings(quiet)
    stop.set()
    print("arrays pong of a quiet member while another sends %d KiB arrays:" % (array_bytes // 1024),
          percentiles(samples), "lost", lost)


def scenario_leave(server):
    members = room_members(server, 40)
    quiet, loud = members[0], members[1:3]
    stop = threading.Event()
    burst = frame(b'{"type":"leave"}') * 64
    for ws in loud:
        threading.Thread(target=flood, args=(stop, lambda ws=ws: ws.sock.sendall(burst)), daemon=True).start()
    time.sleep(0.5)
    # Each leave is broadcast to the room, so the quiet member's queue is full
    # most of the time and its pongs are dropped by the drop-on-full rule; the
    # event loops' own latency shows in /ping, asked on a new connection each
    # time so that the probes are dealt to every loop in turn.
    pings = []
    prober = threading.Thread(target=lambda: pings.extend(probe_http(server, fresh=True)))
    prober.start()
    samples, lost = probe_pings(quiet)
    prober.join()
    stop.set()
    print("leave  pong of a quiet member while two of 40 flood leave:", percentiles(samples), "lost", lost)
    print("leave  /ping on new connections during that flood:", percentiles(pings))


def main():
    args = sys.argv[1:]
    binary = os.path.join(root, "build-release", "quillmesh")
    if args and os.path.sep in args[0]:
        binary = args.pop(0)
    scenarios = {"http": scenario_http, "arrays": scenario_arrays, "leave": scenario_leave}
    for name in args or list(scenarios):
        server = Server(binary)
        try:
            scenarios[name](server)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
