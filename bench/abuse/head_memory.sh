#!/usr/bin/env bash
# Memory a request head holds per connection. Each client sends a head just
# under the limit and then waits without sending the announced body, so the
# server keeps the parsed head until the read timeout. Two shapes: one long
# header line, and the same size cut into four-byte "a:" lines (the shape that
# used to cost one pair of strings per line).
#   bench/abuse/head_memory.sh [path/to/quillmesh]      CONNS=20 by default
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server.sh" "${1:-$root/build-release/quillmesh}"

python3 - "$port" "$pid" "${CONNS:-20}" <<'PY'
import socket, sys, time

port, pid, conns = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
LIMIT = (1 << 20) + 4096

def status(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)

def head(shape):
    start = "POST /api/auth/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
    room = LIMIT - len(start) - 64
    if shape == "tiny":
        fields = "a:\r\n" * (room // 4)
    else:
        fields = "X-Big: " + "a" * (room - 9) + "\r\n"
    return (start + fields + "\r\n").encode()

def measure(shape):
    time.sleep(6)  # connections of the previous round have timed out
    data = head(shape)
    base = status("VmRSS")
    start = time.time()
    socks = []
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(data)
        socks.append(s)
    peak = base
    end = start + 4.6  # just inside the 5 s read timeout of the first one
    while time.time() < end:
        peak = max(peak, status("VmRSS"))
        time.sleep(0.02)
    held = status("VmRSS")
    for s in socks:
        s.close()
    per = (peak - base) / conns
    print(f"{shape:>5} head of {len(data)/2**20:.2f} MiB x {conns} connections: "
          f"RSS {base/2**20:.1f} -> peak {peak/2**20:.1f} MiB, {per/2**20:.2f} MiB per connection "
          f"({per/len(data):.1f}x the head); {(held - base)/conns/2**20:.2f} MiB each still held after 4.6 s")

measure("long")
measure("tiny")
print(f"VmHWM {status('VmHWM')/2**20:.1f} MiB")
PY
