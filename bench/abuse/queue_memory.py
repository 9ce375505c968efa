#!/usr/bin/env python3
"""Memory held for a member that does not read. One member joins a room and
sends itself OFFERS (default 40) offers of 1 MiB made of '<' characters,
which the relay escapes to about 6 MiB each, and never reads what comes back.
Prints the server's resident memory before, right after the offers, HOLD
seconds later (default 10) with the member still connected and not reading,
and after it has disconnected.

    bench/abuse/queue_memory.py [path/to/quillmesh]   (default build-release/quillmesh)
Environment: OFFERS (40), HOLD (10).
"""
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsbench import WS, Server, rss_kib  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-release", "quillmesh")
offers = int(os.environ.get("OFFERS", "40"))
hold = float(os.environ.get("HOLD", "10"))

server = Server(binary)
try:
    token, uid = server.user("queuebench")
    room = server.create_room(token)
    ws = WS(server.port, room, token)
    # Keep the client's receive buffer small so the server's writes stall soon.
    ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    ws.send('{"type":"join"}')
    ws.recv()
    time.sleep(0.5)
    before = rss_kib(server.pid)
    head = json.dumps({"type": "offer", "room_id": room, "target_id": uid,
                       "data": {"sdp": {"type": "offer", "sdp": ""}}})
    filler = (1 << 20) - len(head) - 64
    offer = head.replace('"sdp": ""', '"sdp": "' + "<" * filler + '"').encode()
    peak = before
    for _ in range(offers):
        ws.send(offer)
        # Ignored by the server. Builds before the limit was counted per
        # message added the previous message's size to the next one; this
        # keeps the run comparable with them.
        ws.send("{}")
        time.sleep(0.05)
        peak = max(peak, rss_kib(server.pid))
    time.sleep(1)
    peak = max(peak, rss_kib(server.pid))
    sent = rss_kib(server.pid)
    time.sleep(hold)
    held = rss_kib(server.pid)
    ws.close()
    time.sleep(2)
    gone = rss_kib(server.pid)
    print(f"offer_bytes {len(offer)}")
    print(f"rss_before_kib {before}")
    print(f"rss_peak_kib {peak}")
    print(f"rss_after_offers_kib {sent}")
    print(f"rss_after_hold_kib {held}")
    print(f"rss_after_disconnect_kib {gone}")
    print(f"held_growth_mib {(held - before) / 1024:.1f}")
finally:
    server.stop()
