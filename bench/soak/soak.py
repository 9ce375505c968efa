#!/usr/bin/env python3
"""Soak: the Release server under many hours' worth of ordinary and hostile
traffic squeezed into a few minutes, watching that what it holds comes back
when the traffic stops. Standard library only; see README.md in this folder.

    bench/soak/soak.py [--binary build-release/quillmesh] [--minutes 10] [--conns 15000]

Phases: set-up (users and rooms through the REST API), a warm-up round of
the full load, an idle pause whose readings are the starting level, the
measured round of --minutes, then an idle pause whose readings must match
the starting level. Exits 1 when a check fails, 2 when the run itself could
not be carried out.
"""
import argparse
import asyncio
import collections
import ctypes
import json
import multiprocessing
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

SECRET = "Soak-Secret-0123456789-abcdefghijklmn"
PASSWORD = "soakpass1"

# ---------------------------------------------------------------- server


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def die_with_parent():
    """In a child before exec: killed when the script ends, however it ends."""
    raise_fd_limit()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def stop_on_term(*_):
    """SIGTERM ends the run like Ctrl-C: the client processes go at once and
    the server is stopped by its pid."""
    for child in multiprocessing.active_children():
        child.terminate()
    raise KeyboardInterrupt


class Server:
    """The server process on a free loopback port, in a temporary directory
    with its own database file. Its process log goes to server.log there."""

    def __init__(self, binary, max_conns_per_ip):
        self.tmp = tempfile.mkdtemp(prefix="soak-")
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.log_path = os.path.join(self.tmp, "server.log")
        self.log = open(self.log_path, "wb")
        env = dict(os.environ, QUILLMESH_MODE="release", JWT_SECRET=SECRET)
        # Client addresses are 127.0.x.y: not trusted as proxies, so the
        # per-address limits apply to them as to any client. Rooms are
        # created by the thousand in set-up, hence no per-user room limit.
        args = [binary, "-addr", f"127.0.0.1:{self.port}", "-db", os.path.join(self.tmp, "soak.db"),
                "-trusted-proxies", "none", "-room-create-limit", "0",
                "-max-conns-per-ip", str(max_conns_per_ip)]
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=self.log,
                                     preexec_fn=die_with_parent)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        raise RuntimeError("server did not start; see " + self.log_path)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def status(self):
        """(RSS KiB, open descriptors, threads)."""
        rss = threads = 0
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        return rss, len(os.listdir(f"/proc/{self.pid}/fd")), threads

    def mappings(self):
        """Resident KiB by mapping: the main heap, the stack, each file, and
        anonymous memory by 64 MiB-aligned region (glibc gives each thread
        arena's heap one such region)."""
        out = collections.Counter()
        name = None
        with open(f"/proc/{self.pid}/smaps") as f:
            for line in f:
                head = line.split()
                if re.match(r"[0-9a-f]+-[0-9a-f]+ ", line):
                    base = int(head[0].split("-")[0], 16)
                    name = head[5] if len(head) > 5 else f"anon@{base >> 26 << 26:x}"
                elif head and head[0] == "Rss:" and name:
                    out[name] += int(head[1])
        return out

    async def status_line(self):
        """(hubs in use, {heap in use, heap free, sqlite: KiB}) from the lines
        the server logs on SIGUSR1; (-1, {}) when they do not come."""
        with open(self.log_path, "rb") as f:
            f.seek(0, os.SEEK_END)
            start = f.tell()
        os.kill(self.pid, signal.SIGUSR1)
        for _ in range(100):
            await asyncio.sleep(0.05)
            with open(self.log_path, "rb") as f:
                f.seek(start)
                text = f.read()
            hubs = re.findall(rb"hubs in use: (\d+)", text)
            mem = re.findall(rb"memory: heap in use (\d+) KiB, heap free (\d+) KiB, mapped \d+ KiB, sqlite (\d+) KiB",
                             text)
            if hubs and mem:
                used, free, sqlite = (int(v) for v in mem[-1])
                return int(hubs[-1]), dict(heap=used, free=free, sqlite=sqlite)
        return -1, {}

    def stop(self, keep):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        if keep:
            print(f"server directory kept: {self.tmp}")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


# ---------------------------------------------------------------- stats


class Stats:
    def __init__(self):
        self.c = {}
        self.problems = []  # (what, detail): each one fails the run

    # In a client process: where the counts the sampler shows live are
    # published for the parent (shared slots, and this process's index).
    shared = None
    LIVE = {"relay in": 1, "rest": 2}

    def add(self, key, n=1):
        self.c[key] = self.c.get(key, 0) + n
        if self.shared is not None and key in self.LIVE:
            slots, k = self.shared
            slots[3 * k + self.LIVE[key]] = self.c[key]

    def get(self, key):
        return self.c.get(key, 0)

    def problem(self, what, detail=""):
        self.add("problem:" + what)
        if len([p for p in self.problems if p[0] == what]) < 5:
            self.problems.append((what, detail))


STATS = Stats()

# ---------------------------------------------------------------- HTTP


class Rest:
    """One kept-alive HTTP/1.1 connection from a chosen source address."""

    def __init__(self, port, src):
        self.port, self.src = port, src
        self.reader = self.writer = None
        self.used = 0

    async def close(self):
        if self.writer:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except OSError:
                pass
        self.reader = self.writer = None

    async def call(self, method, path, body=None, token=None, reuse=100):
        if self.writer is None or self.used >= reuse:
            await self.close()
            self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port, local_addr=(self.src, 0))
            self.used = 0
        self.used += 1
        data = json.dumps(body).encode() if body is not None else b""
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        if token:
            head += f"Authorization: Bearer {token}\r\n"
        if method == "POST":
            head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
        try:
            self.writer.write(head.encode() + b"\r\n" + data)
            resp = await self.reader.readuntil(b"\r\n\r\n")
            status = int(resp[9:12])
            m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", resp)
            payload = await self.reader.readexactly(int(m.group(1))) if m else await self.reader.read()
            if not m or re.search(rb"(?i)\r\nconnection: *close", resp):
                await self.close()
        except (OSError, asyncio.IncompleteReadError, ValueError):
            await self.close()
            raise
        try:
            doc = json.loads(payload) if payload.startswith(b"{") else None
        except ValueError:
            doc = None
        return status, doc


async def rest_ok(rest, what, method, path, body=None, token=None):
    """A well-behaved request: anything but 200 is noted, a 5xx fails the run."""
    try:
        status, doc = await rest.call(method, path, body, token)
    except (OSError, asyncio.IncompleteReadError, ValueError) as e:
        STATS.problem("REST request failed at the transport", f"{what}: {e!r}")
        return None
    STATS.add("rest")
    STATS.add(f"rest {what} {status}")
    if status >= 500:
        STATS.problem("5xx to a well-behaved request", f"{what} -> {status}")
    elif status != 200:
        STATS.problem("unexpected answer to a well-behaved request", f"{what} -> {status} {doc}")
    return doc if status == 200 else None


# ---------------------------------------------------------------- WebSocket

OP_TEXT, OP_BIN, OP_CLOSE, OP_PING = 1, 2, 8, 9


def frame(payload, opcode=OP_TEXT, fin=True, rsv=0):
    n = len(payload)
    b0 = (0x80 if fin else 0) | rsv | opcode
    if n < 126:
        head = struct.pack("!BB", b0, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", b0, 0x80 | 127, n)
    # A zero mask leaves the payload as it is.
    return head + b"\0\0\0\0" + payload


class WS:
    # Handshakes in progress at once. The server gives a new connection 5 s
    # to send its request; a client loop busy with thousands of connects
    # would otherwise reach the request too late, which is the client's fault.
    handshakes = None

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @staticmethod
    async def connect(port, src, room, token):
        """(WS, None) after a 101, else (None, status) with status 0 for a
        transport failure."""
        if WS.handshakes is None:
            WS.handshakes = asyncio.Semaphore(64)
        async with WS.handshakes:
            return await WS._connect(port, src, room, token)

    @staticmethod
    async def _connect(port, src, room, token):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0))
        except OSError as e:
            STATS.add(f"ws connect error {e.strerror or type(e).__name__}")
            return None, 0
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        writer.write((f"GET /api/ws/{room}?access_token={token} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      f"Sec-WebSocket-Key: {key}\r\n\r\n").encode())
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as e:
            STATS.add(f"ws upgrade unanswered ({type(e).__name__})")
            writer.close()
            return None, 0
        status = int(head[9:12])
        if status != 101:
            writer.close()
            return None, status
        return WS(reader, writer), None

    def send(self, payload, opcode=OP_TEXT, fin=True, rsv=0):
        if isinstance(payload, str):
            payload = payload.encode()
        self.writer.write(frame(payload, opcode, fin, rsv))

    async def recv(self):
        """(opcode, payload); raises IncompleteReadError or OSError when the
        connection ends without a close frame."""
        h = await self.reader.readexactly(2)
        n = h[1] & 0x7F
        if n == 126:
            n = struct.unpack("!H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
        return h[0] & 0x0F, await self.reader.readexactly(n)

    def abort(self):
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            # RST rather than FIN: a browser tab that vanished.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.writer.close()

    async def close(self):
        try:
            self.send(struct.pack("!H", 1000), OP_CLOSE)
            await asyncio.wait_for(self.writer.drain(), 5)
        except (OSError, asyncio.TimeoutError):
            pass
        self.writer.close()


def closing_code(op, payload):
    return struct.unpack("!H", payload[:2])[0] if op == OP_CLOSE and len(payload) >= 2 else None


# ---------------------------------------------------------------- messages

SDP = ("v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
       "a=extmap-allow-mixed\r\na=msid-semantic: WMS stream\r\n"
       "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
       "a=ice-ufrag:Xy3b\r\na=ice-pwd:Zm9vYmFyYmF6cXV4cXV1eGNvcmdl\r\na=ice-options:trickle\r\n"
       "a=fingerprint:sha-256 8F:2A:11:7C:5B:E0:3D:94:6A:1F:C2:77:08:BD:4E:93:25:61:DA:0C:F8:3B:A6:52:"
       "19:CE:70:44:8D:E2:B5:0F\r\na=setup:actpass\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\n"
       "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendrecv\r\n"
       "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 nack pli\r\na=rtpmap:97 rtx/90000\r\n"
       "a=fmtp:97 apt=96\r\na=ssrc-group:FID 2981514433 3364125212\r\n")
KINDS = ("offer", "answer", "ice-candidate")
MARK = re.compile(rb"qmseq=(\d+) qmack=(\d+)")


def relay_message(kind, room, user, target, seq, ack, pad=0):
    mark = f"qmseq={seq} qmack={ack}"
    if kind == "ice-candidate":
        data = {"candidate": {"candidate": f"candidate:842163049 1 udp 1677729535 192.0.2.7 {40000 + seq % 20000} "
                                           f"typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag Xy3b {mark}",
                              "sdpMLineIndex": seq % 2, "sdpMid": str(seq % 2)}}
    else:
        data = {"sdp": {"type": kind, "sdp": SDP + f"a=x-soak:{mark}\r\n" + "a=x-pad:" + "p" * pad + "\r\n"}}
    return json.dumps({"type": kind, "room_id": room, "user_id": user, "target_id": target, "data": data})


def malformed(room):
    """Messages the server must drop without a word and without ending the session."""
    return random.choice([
        b'{"type":"offer","target_id":',
        b"[1,2,3]",
        b"",
        b"null",
        b'{"type":"Offer","target_id":"x","data":{}}',
        b'{"type":"offer","room_id":"' + room.encode() + b'","target_id":"nobody","data":{"sdp":"not an object"}}',
        b'{"type":"answer","target_id":17,"data":{"sdp":{"type":"answer","sdp":"v=0"}}}',
        b'{"type":"ice-candidate","target_id":"x","data":{"candidate":{"sdpMLineIndex":"zero"}}}',
        b'{"type":"ping","data":{"timestamp":1e400}}',
        b"[" * 3000 + b"]" * 3000,
        b'{"type":"offer","target_id":"' + b"\\ud800" * 50 + b'"}',
        json.dumps({"type": "offer", "room_id": room, "target_id": str(uuid.uuid4()),
                    "data": {"sdp": {"type": "offer", "sdp": SDP}}}).encode(),  # nobody there: dropped
    ])


# ---------------------------------------------------------------- load


class Load:
    """One client process's share of the load: every `workers`-th room, abuser
    and REST worker, starting at `worker`."""

    def __init__(self, args, port, users, churn_rooms, pair_rooms, abusers, worker=0, workers=1, ws_slots=None):
        self.a, self.port = args, port
        self.users, self.churn_rooms, self.pair_rooms, self.abuser_users = users, churn_rooms, pair_rooms, abusers
        self.worker, self.workers, self.ws_slots = worker, workers, ws_slots
        self.stopping = False
        self._open_ws = 0
        self.pairs = []

    @property
    def open_ws(self):
        return self._open_ws

    @open_ws.setter
    def open_ws(self, n):
        self._open_ws = n
        if self.ws_slots is not None:
            self.ws_slots[3 * self.worker] = n

    def src(self, i):
        n = self.a.addrs
        i = i * self.workers + self.worker
        return f"127.0.{1 + (i % n) // 250}.{2 + (i % n) % 250}"

    # -- churn: members that come and go, leave and join again, and replace themselves

    async def churn(self, idx, room, user):
        token, uid = user
        src = self.src(idx)
        ws = None
        # Whether this connection holds the user's entry in the room. A
        # replacement leaves nobody registered: the old session's teardown
        # removes the user's entry, which by then is the new connection's.
        registered = False
        rejoined = 0.0  # when the last leave and join went out on ws
        await asyncio.sleep(random.uniform(0, self.a.ramp))
        while not self.stopping:
            if ws is None:
                ws, status = await WS.connect(self.port, src, room, token)
                if ws is None:
                    STATS.add(f"ws refused {status}")
                    if status >= 500:
                        STATS.problem("5xx to a well-behaved upgrade", str(status))
                    await asyncio.sleep(random.uniform(1, 3))
                    continue
                STATS.add("ws connects")
                ws.send('{"type":"join"}')
                registered = True
            self.open_ws += 1
            reader = asyncio.ensure_future(self.drain(ws))
            life = time.monotonic() + random.uniform(0.5, 1.5) * self.a.churn_life
            try:
                while not self.stopping and time.monotonic() < life and not reader.done():
                    await asyncio.sleep(random.uniform(0.3, 1.7) * self.a.churn_life / 4)
                    r = random.random()
                    if r < 0.25:
                        ws.send('{"type":"leave"}')
                        ws.send('{"type":"join"}')
                        registered = True
                        rejoined = time.monotonic()
                        STATS.add("ws leave+join")
                    elif r < 0.6:
                        ws.send(json.dumps({"type": "ping", "data": {"timestamp": int(time.time() * 1000)}}))
            except OSError:
                pass
            self.open_ws -= 1
            if reader.done() and not self.stopping:
                STATS.problem("a member's connection was closed unasked", f"close code {reader.result()}")
                ws.writer.close()
                ws = None
                continue
            r = random.random()
            if self.stopping or r < 0.8:
                if r < 0.4 and not self.stopping:
                    ws.abort()
                else:
                    await ws.close()
                reader.cancel()
                ws = None
                if not self.stopping:
                    await asyncio.sleep(random.uniform(0.5, 3))
                continue
            # The same user again from a new connection: on its join the
            # server closes the old one, abruptly. The server sees no order
            # between two connections' messages: a rejoin sent on the old one
            # just before may be read after the new join, and then the old
            # connection rightly takes the entry back. Let it land first.
            settle = rejoined + 2 - time.monotonic()
            if settle > 0:
                await asyncio.sleep(settle)
            new, status = await WS.connect(self.port, src, room, token)
            if new is None:
                STATS.add(f"ws refused {status}")
                if status >= 500:
                    STATS.problem("5xx to a well-behaved upgrade", str(status))
                await ws.close()
                reader.cancel()
                ws = None
                continue
            STATS.add("ws connects")
            new.send('{"type":"join"}')
            if registered:
                try:
                    await asyncio.wait_for(asyncio.shield(reader), 15)
                    STATS.add("ws replaced")
                except asyncio.TimeoutError:
                    STATS.problem("a replaced connection stayed open", room)
                    reader.cancel()
                    ws.abort()
            else:
                await ws.close()
                reader.cancel()
            ws, registered = new, False

    async def drain(self, ws):
        """Reads everything until the connection ends; counts what came."""
        try:
            while True:
                op, payload = await ws.recv()
                if op == OP_CLOSE:
                    return closing_code(op, payload)
                STATS.add("ws frames in")
        except (OSError, asyncio.IncompleteReadError):
            return None

    # -- pairs: two members relaying offers, answers and candidates to each other

    async def pair_side(self, pair, me, room, user, peer_uid):
        token, uid = user
        src = self.src(pair["n"] * 2 + me)
        ws, status = await WS.connect(self.port, src, room, token)
        side = pair["sides"][me]
        if ws is None:
            STATS.problem("relay member could not connect", str(status))
            side["broken"] = True
            return
        self.open_ws += 1
        ws.send('{"type":"join"}')
        other = pair["sides"][1 - me]
        ready = asyncio.Event()

        async def read():
            try:
                while True:
                    op, payload = await ws.recv()
                    if op == OP_CLOSE:
                        raise ConnectionError(f"close frame {closing_code(op, payload)}")
                    try:
                        msg = json.loads(payload.decode("utf-8"))
                    except (UnicodeDecodeError, ValueError):
                        STATS.problem("relayed frame not valid UTF-8 JSON", payload[:80])
                        continue
                    t = msg.get("type")
                    if t in ("join", "leave"):
                        ids = {p.get("user_id") for p in (msg.get("data") or {}).get("participants") or []}
                        if t == "join" and uid in ids and peer_uid in ids:
                            ready.set()
                        continue
                    if t not in KINDS:
                        continue
                    if msg.get("user_id") != peer_uid or msg.get("target_id") != uid:
                        STATS.problem("relayed message with wrong ids", payload[:120])
                        continue
                    m = MARK.search(payload)
                    seq, ack = int(m.group(1)), int(m.group(2))
                    ready.set()
                    if seq != side["got"]:
                        STATS.problem("relayed message lost or out of order", f"expected {side['got']}, got {seq}")
                    side["got"] = seq + 1
                    side["peer_ack"] = max(side["peer_ack"], ack)
                    STATS.add("relay in")
            except (OSError, asyncio.IncompleteReadError, ConnectionError) as e:
                if not side["closing"]:
                    STATS.problem("relay member's connection ended unasked", repr(e))
                    side["broken"] = True

        reader = asyncio.ensure_future(read())
        try:
            await asyncio.wait_for(ready.wait(), 60)
        except asyncio.TimeoutError:
            STATS.problem("relay pair never saw each other join", room)
        # The window keeps at most a few messages of each side unread, so the
        # receiver always keeps up and the server's queue for it never fills.
        window = 4
        acked_sent = 0
        while not self.stopping and not side["broken"]:
            await asyncio.sleep(random.uniform(0.5, 1.5) * self.a.relay_period)
            if self.stopping:
                break  # nothing is sent once the round ends, so the counts are final
            if random.random() < self.a.bad_share:
                ws.send(malformed(room))
                STATS.add("malformed out")
            if side["sent"] - side["peer_ack"] < window:
                kind = KINDS[side["sent"] % 3]
                pad = 30000 if random.random() < 0.01 else 0
            elif side["got"] > acked_sent:
                kind, pad = "ice-candidate", 0  # only to carry the acknowledgement
            else:
                continue
            ws.send(relay_message(kind, room, uid, peer_uid, side["sent"], side["got"], pad))
            acked_sent = side["got"]
            side["sent"] += 1
            STATS.add("relay out")
        # Drain: both sides stop, then wait for what is still on its way.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not side["broken"] and side["got"] < other["sent"]:
            await asyncio.sleep(0.2)
        side["closing"] = True
        ws.send('{"type":"leave"}')
        await ws.close()
        reader.cancel()
        self.open_ws -= 1

    # -- abusers: oversized, broken and strange messages in the relay rooms

    async def abuser(self, idx, room, user):
        token, uid = user
        src = self.src(idx)
        await asyncio.sleep(random.uniform(0, self.a.ramp))
        while not self.stopping:
            ws, status = await WS.connect(self.port, src, room, token)
            if ws is None:
                STATS.add(f"ws refused {status}")
                await asyncio.sleep(2)
                continue
            self.open_ws += 1
            r = random.random()
            expect, what = None, "?"
            try:
                if r < 0.25:
                    ws.send(b'{"type":"offer","data":"' + b"x" * (1 << 20) + b'"}')
                    expect, what = 1009, "oversized"
                elif r < 0.4:
                    ws.send(b"{}", rsv=0x40)
                    expect, what = 1002, "bad frame"
                elif r < 0.55:
                    # Fragmented, under the limit in all: accepted and dropped (no target).
                    body = json.dumps({"type": "offer", "room_id": room, "target_id": "nobody",
                                       "data": {"sdp": {"type": "offer", "sdp": "s" * 600000}}}).encode()
                    ws.send(body[:300000], OP_TEXT, fin=False)
                    ws.send(body[300000:], 0, fin=True)
                    what = "fragmented"
                elif r < 0.7:
                    ws.send(b'{"type":"offer","target_id":"nobody","data":{"sdp":{"type":"offer","sdp":"\xff\xfe\xc0"}}}')
                    what = "invalid utf-8"
                else:
                    for _ in range(50):
                        ws.send(malformed(room))
                    what = "malformed burst"
                STATS.add("abuse " + what)
                if expect:
                    code = None
                    try:
                        while True:
                            op, payload = await asyncio.wait_for(ws.recv(), 15)
                            if op == OP_CLOSE:
                                code = closing_code(op, payload)
                                break
                    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                        pass
                    # A reset can overtake the close frame while the rest of an
                    # oversized message is still being written; only a wrong
                    # code is a fault.
                    if code is None:
                        STATS.add("abuse close frame unseen")
                    elif code != expect:
                        STATS.problem("abusive message not closed as expected", f"{what}: {code}")
                    ws.writer.close()
                else:
                    ws.send('{"type":"ping","data":{"timestamp":1}}')
                    op, payload = await asyncio.wait_for(ws.recv(), 15)  # the pong: still served
                    if op == OP_CLOSE:
                        STATS.problem("session closed after a message that should be dropped",
                                      f"{what}: {closing_code(op, payload)}")
                    await ws.close()
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
                STATS.problem("abuser's session ended unexpectedly", f"{what}: {e!r}")
                ws.writer.close()
            self.open_ws -= 1
            await asyncio.sleep(random.uniform(2, 6))

    # -- REST

    async def rest_worker(self, idx, room_pool):
        rest = Rest(self.port, f"127.0.3.{2 + idx}")
        token, _ = self.users[idx % len(self.users)]
        while not self.stopping:
            r = random.random()
            if r < 0.4:
                doc = await rest_ok(rest, "validate", "GET", f"/api/rooms/{random.choice(room_pool)}/validate")
                if doc is not None and not doc["data"].get("valid"):
                    STATS.problem("an existing room did not validate")
            elif r < 0.5:
                await rest_ok(rest, "validate unknown", "GET", f"/api/rooms/{uuid.uuid4()}/validate")
            elif r < 0.75:
                await rest_ok(rest, "list", "GET", f"/api/rooms/my?page={random.randint(1, 5)}&limit=20", token=token)
            elif r < 0.85:
                await rest_ok(rest, "me", "GET", "/api/auth/me", token=token)
            else:
                doc = await rest_ok(rest, "create", "POST", "/api/rooms/create", token=token)
                if doc is not None:
                    room_pool.append(doc["data"]["room"]["id"])
            await asyncio.sleep(random.uniform(0.5, 1.5) * self.a.rest_period)
        await rest.close()

    async def auth_worker(self, round_name):
        """Registrations and logins: each is an Argon2id hash, so one at a time."""
        rest = Rest(self.port, "127.0.3.1")
        n = 0
        while not self.stopping:
            name = f"s{round_name}{n}x{random.randint(0, 10**6)}"
            n += 1
            await rest_ok(rest, "register", "POST", "/api/auth/register", {"username": name, "password": PASSWORD})
            await asyncio.sleep(self.a.auth_period)
            doc = await rest_ok(rest, "login", "POST", "/api/auth/login", {"username": name, "password": PASSWORD})
            if doc is not None and not doc["data"].get("token"):
                STATS.problem("login without a token")
            await asyncio.sleep(self.a.auth_period)
        await rest.close()

    async def run(self, seconds, round_name):
        """The whole load for `seconds` after the ramp, then every client goes."""
        self.stopping = False
        self.pairs = []
        tasks = []
        users = self.users
        for i, room in enumerate(self.churn_rooms):
            for j in range(self.a.members):
                tasks.append(self.churn(len(tasks), room, users[(i * self.a.members + j) % len(users)]))
        base = len(tasks)
        for n, room in enumerate(self.pair_rooms):
            ua, ub = users[(2 * n) % len(users)], users[(2 * n + 1) % len(users)]
            pair = {"n": base // 2 + n, "sides": [dict(sent=0, got=0, peer_ack=0, broken=False, closing=False)
                                                   for _ in range(2)]}
            self.pairs.append(pair)
            tasks.append(self.pair_side(pair, 0, room, ua, ub[1]))
            tasks.append(self.pair_side(pair, 1, room, ub, ua[1]))
        for k in range(self.worker, self.a.abusers, self.workers):
            tasks.append(self.abuser(base + 2 * len(self.pair_rooms) + k, self.pair_rooms[k % len(self.pair_rooms)],
                                     self.abuser_users[k % len(self.abuser_users)]))
        room_pool = list(self.pair_rooms)
        for k in range(self.worker, self.a.rest_workers, self.workers):
            tasks.append(self.rest_worker(k, room_pool))
        if self.worker == 0:
            tasks.append(self.auth_worker(round_name))
        running = [asyncio.ensure_future(t) for t in tasks]
        await asyncio.sleep(self.a.ramp + seconds)
        self.stopping = True
        done, pending = await asyncio.wait(running, timeout=60)
        for t in pending:
            t.cancel()
        for t in done:
            if t.exception():
                STATS.problem("a load task failed", repr(t.exception()))
        if pending:
            STATS.add("load tasks cancelled at the end", len(pending))
        lost = 0
        for pair in self.pairs:
            a, b = pair["sides"]
            lost += (a["sent"] - b["got"]) + (b["sent"] - a["got"])
        return lost


def worker_entry(k, args, port, users, abusers, churn_rooms, pair_rooms, seconds, round_name, slots, pipe):
    """A forked client process: its share of one round, then its counters."""
    STATS.__init__()
    STATS.shared = (slots, k)
    WS.handshakes = None
    random.seed(f"{round_name}{k}")
    n = args.workers
    load = Load(args, port, users, churn_rooms[k::n], pair_rooms[k::n], abusers, k, n, slots)
    lost = asyncio.run(load.run(seconds, f"{round_name}{k}"))
    pipe.send((STATS.c, STATS.problems, lost))
    pipe.close()


class Clients:
    """The client processes of one round, as the sampler sees them."""

    def __init__(self, workers):
        # Per process: open WebSockets, relayed messages received, REST answers.
        self.slots = multiprocessing.get_context("fork").Array("q", 3 * workers, lock=False)
        self.base = [0, 0]  # relayed and REST counts of the rounds already merged

    @property
    def open_ws(self):
        return sum(self.slots[0::3])

    def live(self):
        return self.base[0] + sum(self.slots[1::3]), self.base[1] + sum(self.slots[2::3])

    async def run(self, args, port, users, abusers, churn_rooms, pair_rooms, seconds, round_name):
        ctx = multiprocessing.get_context("fork")
        procs = []
        for k in range(args.workers):
            r, w = ctx.Pipe(False)
            p = ctx.Process(target=worker_entry, args=(k, args, port, users, abusers, churn_rooms, pair_rooms,
                                                       seconds, round_name, self.slots, w))
            p.start()
            w.close()
            procs.append((p, r))
        loop = asyncio.get_running_loop()
        lost = 0
        self.base = [STATS.get("relay in"), STATS.get("rest")]
        for p, r in procs:
            try:
                counts, problems, worker_lost = await loop.run_in_executor(None, r.recv)
            except EOFError:
                STATS.problem("a client process died")
                continue
            finally:
                await loop.run_in_executor(None, p.join)
            for key, v in counts.items():
                STATS.add(key, v)
            for what, detail in problems:
                if len([q for q in STATS.problems if q[0] == what]) < 5:
                    STATS.problems.append((what, detail))
            lost += worker_lost
        for i in range(len(self.slots)):
            self.slots[i] = 0
        self.base = [STATS.get("relay in"), STATS.get("rest")]
        return lost


# ---------------------------------------------------------------- sampling


class Sampler:
    def __init__(self, server, load, interval):
        self.server, self.load, self.interval = server, load, interval
        self.rows = []
        self.phase = "setup"
        self.t0 = time.monotonic()
        self.last = (self.t0, 0, 0)
        self.verbose = False
        self.give_back = 65

    async def sample(self):
        rss, fds, threads = self.server.status()
        hubs, mem = await self.server.status_line()
        now = time.monotonic()
        relay, rest = self.load.live() if self.load else (STATS.get("relay in"), STATS.get("rest"))
        dt = max(now - self.last[0], 1e-6)
        row = dict(t=now - self.t0, phase=self.phase, rss=rss, fds=fds, threads=threads, hubs=hubs,
                   heap=mem.get("heap", 0), free=mem.get("free", 0), sqlite=mem.get("sqlite", 0),
                   ws=self.load.open_ws if self.load else 0, relay_s=(relay - self.last[1]) / dt,
                   rest_s=(rest - self.last[2]) / dt)
        self.last = (now, relay, rest)
        self.rows.append(row)
        if self.verbose:
            print(f"  {row['t']:6.0f} s {row['phase']:8} RSS {rss / 1024:6.1f} MiB  heap {row['heap'] / 1024:6.1f} "
                  f"free {row['free'] / 1024:5.1f} sqlite {row['sqlite'] / 1024:4.1f}  fds {fds:5}  threads {threads:2}  "
                  f"hubs {hubs:5}  ws {row['ws']:5}  relayed/s {row['relay_s']:4.0f}  REST/s {row['rest_s']:4.0f}",
                  flush=True)
        return row

    async def loop(self):
        while True:
            await asyncio.sleep(self.interval)
            if not self.server.alive():
                return
            await self.sample()

    async def settle(self, want_fds=None, timeout=90):
        """Waits until descriptors and hubs stop moving (or reach want_fds
        and zero hubs), then long enough for the server to give free heap
        memory back (it does so once a minute)."""
        end = time.monotonic() + timeout
        history = []
        while time.monotonic() < end:
            await asyncio.sleep(2)
            row = await self.sample()
            history.append((row["fds"], row["hubs"]))
            if want_fds is not None and row["fds"] == want_fds and row["hubs"] == 0:
                break
            if want_fds is None and len(history) >= 3 and len(set(history[-3:])) == 1 and row["hubs"] == 0:
                break
        await asyncio.sleep(self.give_back)
        return await self.sample()

    def table(self, every):
        out = ["| t (s) | phase | RSS (MiB) | heap in use | heap free | SQLite | fds | threads | hubs "
               "| client WebSockets | relayed/s | REST/s |",
               "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for i, r in enumerate(self.rows):
            if i % every and i != len(self.rows) - 1 and r["phase"] not in ("start", "end"):
                continue
            out.append(f"| {r['t']:.0f} | {r['phase']} | {r['rss'] / 1024:.1f} | {r['heap'] / 1024:.1f} | "
                       f"{r['free'] / 1024:.1f} | {r['sqlite'] / 1024:.1f} | {r['fds']} | {r['threads']} | "
                       f"{r['hubs']} | {r['ws']} | {r['relay_s']:.0f} | {r['rest_s']:.0f} |")
        return "\n".join(out)


# ---------------------------------------------------------------- main


async def setup(args, server):
    """Users and rooms, all through the REST API."""
    rests = [Rest(server.port, f"127.0.3.{100 + i}") for i in range(2)]
    users = []
    stamp = random.randint(0, 10**6)

    async def make_user(name, rest):
        await rest_ok(rest, "register", "POST", "/api/auth/register", {"username": name, "password": PASSWORD})
        doc = await rest_ok(rest, "login", "POST", "/api/auth/login", {"username": name, "password": PASSWORD})
        if doc is None:
            raise RuntimeError("set-up login failed")
        return doc["data"]["token"], doc["data"]["user"]["id"]

    total = args.users + args.abuser_users
    made = []
    for i in range(0, total, 2):
        made += await asyncio.gather(*[make_user(f"u{stamp}x{j}", rests[j % 2]) for j in range(i, min(i + 2, total))])
    users, abusers = made[:args.users], made[args.users:]

    n_churn = max(1, (args.conns - 2 * args.pairs - args.abusers) // args.members)
    churn_rooms, pair_rooms = [], []

    async def creator(k, count, into):
        rest = Rest(server.port, f"127.0.3.{110 + k}")
        for i in range(count):
            doc = await rest_ok(rest, "create", "POST", "/api/rooms/create", token=users[(k + i) % len(users)][0])
            if doc is None:
                raise RuntimeError("set-up room creation failed")
            into.append(doc["data"]["room"]["id"])
        await rest.close()

    parts = 4
    await asyncio.gather(*[creator(k, n_churn // parts + (k < n_churn % parts), churn_rooms) for k in range(parts)])
    await creator(0, args.pairs, pair_rooms)
    for r in rests:
        await r.close()
    return users, abusers, churn_rooms, pair_rooms


async def main_async(args):
    server = Server(args.binary, args.max_conns_per_ip)
    failed = False
    sampler = None
    try:
        sampler = Sampler(server, None, args.interval)
        sampler.give_back = args.give_back
        sampler.verbose = args.verbose
        t = time.monotonic()
        users, abusers, churn_rooms, pair_rooms = await setup(args, server)
        print(f"set-up: {len(users) + len(abusers)} users, {len(churn_rooms)} churn rooms, {len(pair_rooms)} relay "
              f"rooms in {time.monotonic() - t:.0f} s", flush=True)
        load = Clients(args.workers)
        sampler.load = load
        await sampler.sample()
        ticker = asyncio.ensure_future(sampler.loop())

        # Warm-up: the same load once, so that pools, caches and the
        # allocator's arenas have reached their working size.
        sampler.phase = "warm-up"
        print(f"warm-up: {args.warmup} s of load after a {args.ramp} s ramp", flush=True)
        warm_lost = await load.run(args, server.port, users, abusers, churn_rooms, pair_rooms, args.warmup, "w")
        sampler.phase = "idle"
        start = await sampler.settle()
        start["phase"] = "start"
        start_maps = server.mappings()
        print(f"starting level: RSS {start['rss'] / 1024:.1f} MiB, {start['fds']} fds, {start['threads']} threads, "
              f"{start['hubs']} hubs", flush=True)

        sampler.phase = "load"
        print(f"load: {args.minutes} min after a {args.ramp} s ramp", flush=True)
        lost = await load.run(args, server.port, users, abusers, churn_rooms, pair_rooms, args.minutes * 60, "m")
        peak = max(r["rss"] for r in sampler.rows if r["phase"] == "load")
        peak_ws = max(r["ws"] for r in sampler.rows if r["phase"] == "load")
        sampler.phase = "idle"
        end = await sampler.settle(want_fds=start["fds"])
        end["phase"] = "end"
        end_maps = server.mappings()
        ticker.cancel()

        print()
        print(sampler.table(max(1, len(sampler.rows) // 40)))
        print()
        checks = []
        growth = (end["rss"] - start["rss"]) / start["rss"] * 100
        checks.append((f"memory back within 5 % of the starting level ({start['rss'] / 1024:.1f} -> "
                       f"{end['rss'] / 1024:.1f} MiB, {growth:+.1f} %; peak {peak / 1024:.1f} MiB; heap in use "
                       f"{start['heap'] / 1024:.1f} -> {end['heap'] / 1024:.1f}, free {start['free'] / 1024:.1f} -> "
                       f"{end['free'] / 1024:.1f}, of which SQLite {start['sqlite'] / 1024:.1f} -> "
                       f"{end['sqlite'] / 1024:.1f} MiB)", growth <= 5))
        checks.append((f"descriptors back exactly ({start['fds']} -> {end['fds']})", end["fds"] == start["fds"]))
        checks.append((f"hubs back exactly ({start['hubs']} -> {end['hubs']})", end["hubs"] == start["hubs"]))
        checks.append((f"no well-formed relayed message lost ({lost} lost in the measured round, "
                       f"{warm_lost} in the warm-up)", lost == 0 and warm_lost == 0))
        fives = sum(v for k, v in STATS.c.items() if re.match(r"rest .* 5\d\d$", k) or re.match(r"ws refused 5", k))
        checks.append((f"no 5xx to a well-behaved request ({fives})", fives == 0))
        checks.append(("server still running", server.alive()))
        others = [p for p in STATS.problems if p[0] != "5xx to a well-behaved request"
                  and not p[0].startswith("relayed message lost")]
        checks.append((f"no other faults seen by the clients ({sum(1 for k in STATS.c if k.startswith('problem:'))} "
                       f"kinds)", not others))
        grown = sorted(((end_maps[k] - start_maps[k], k) for k in set(end_maps) | set(start_maps)), reverse=True)
        print("resident growth by mapping (KiB): " + (", ".join(f"{k} {d:+d}" for d, k in grown[:6] if d) or "none"))
        print(f"threads: {start['threads']} at the start, {end['threads']} at the end; "
              f"client WebSockets at most {peak_ws}")
        print("counters: " + ", ".join(f"{k} {v}" for k, v in sorted(STATS.c.items())))
        for what, detail in STATS.problems:
            print(f"  fault: {what}: {detail}")
        for text, ok in checks:
            print(("PASS " if ok else "FAIL ") + text)
            failed = failed or not ok
    finally:
        server.stop(keep=failed or args.keep)
    return 1 if failed else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p.add_argument("--binary", default=os.path.join(root, "build-release", "quillmesh"))
    p.add_argument("--minutes", type=float, default=10, help="length of the measured round (default 10)")
    p.add_argument("--warmup", type=float, default=60, help="seconds of load in the warm-up round (default 60)")
    p.add_argument("--conns", type=int, default=15000, help="WebSocket connections held at once (default 15000)")
    p.add_argument("--members", type=int, default=5, help="members per churning room (default 5)")
    p.add_argument("--pairs", type=int, default=200, help="rooms whose two members relay to each other (200)")
    p.add_argument("--abusers", type=int, default=20, help="connections sending abusive messages (20)")
    p.add_argument("--users", type=int, default=20, help="accounts the members sign in as (20)")
    p.add_argument("--abuser-users", type=int, default=2)
    p.add_argument("--addrs", type=int, default=0, help="client addresses (default: 120 connections each)")
    p.add_argument("--max-conns-per-ip", type=int, default=256, help="the server's per-address limit (256)")
    p.add_argument("--ramp", type=float, default=60, help="seconds over which the members connect (60)")
    p.add_argument("--churn-life", type=float, default=90, help="mean seconds a member stays connected (90)")
    p.add_argument("--relay-period", type=float, default=1.0, help="mean seconds between relayed messages (1)")
    p.add_argument("--bad-share", type=float, default=0.05, help="share of relay ticks adding a malformed message")
    p.add_argument("--rest-workers", type=int, default=4)
    p.add_argument("--workers", type=int, default=3, help="client processes sharing the load (3)")
    p.add_argument("--rest-period", type=float, default=0.1, help="mean seconds between a worker's requests")
    p.add_argument("--auth-period", type=float, default=2.0, help="seconds between registrations and logins")
    p.add_argument("--interval", type=float, default=5, help="seconds between samples (5)")
    p.add_argument("--give-back", type=float, default=65,
                   help="seconds the idle server gets to give free memory back before a level is read (65)")
    p.add_argument("--keep", action="store_true", help="keep the server's directory and log")
    p.add_argument("--verbose", action="store_true", help="print every sample as it is taken")
    args = p.parse_args()
    if not args.addrs:
        args.addrs = max(1, -(-args.conns // 120))
    if args.addrs > 500:
        p.error("at most 500 client addresses")
    limit = raise_fd_limit()
    if limit < args.conns + 1000:
        print(f"descriptor limit {limit} is too low for {args.conns} connections", file=sys.stderr)
        return 2
    random.seed(1)
    signal.signal(signal.SIGTERM, stop_on_term)
    try:
        return asyncio.run(main_async(args))
    except KeyboardInterrupt:
        print("interrupted; the server was stopped", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
