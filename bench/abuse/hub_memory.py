#!/usr/bin/env python3
"""Memory held for rooms that have emptied. Creates ROOMS rooms (default
100,000), then in each one a member connects, joins, reads its join
broadcast, leaves and disconnects, WORKERS rooms at a time. Prints the
server's resident memory before the first join and once the last member has
gone, and the difference.

    bench/abuse/hub_memory.py [path/to/quillmesh]   (default build-release/quillmesh)
Environment: ROOMS (100000), WORKERS (8).
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsbench import WS, Server, rss_kib  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-release", "quillmesh")
rooms_n = int(os.environ.get("ROOMS", "100000"))
workers = int(os.environ.get("WORKERS", "8"))

# Without a sync per room created, setting up 100,000 rooms takes seconds
# rather than minutes; the measurement itself does not touch the database.
server = Server(binary, "?_pragma=synchronous(OFF)&_pragma=journal_mode(WAL)")
try:
    token, _ = server.user("hubbench")
    t0 = time.time()
    rooms = [server.create_room(token) for _ in range(rooms_n)]
    print(f"rooms_created {len(rooms)} in {time.time() - t0:.1f} s")
    # Settle: whatever creating the rooms left behind is part of the start.
    time.sleep(1)
    before = rss_kib(server.pid)

    failures = []

    def churn(part):
        for room in part:
            try:
                ws = WS(server.port, room, token)
                ws.send('{"type":"join"}')
                ws.recv()
                ws.send('{"type":"leave"}')
                ws.close()
            except OSError as e:
                failures.append(str(e))

    t0 = time.time()
    threads = [threading.Thread(target=churn, args=(rooms[i::workers],)) for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - t0
    time.sleep(2)  # the last sessions' teardown
    after = rss_kib(server.pid)
    print(f"rooms_joined_and_left {len(rooms) - len(failures)} in {elapsed:.1f} s ({len(failures)} failed)")
    print(f"rss_before_kib {before}")
    print(f"rss_after_kib {after}")
    print(f"rss_growth_mib {(after - before) / 1024:.1f}")
finally:
    server.stop()
