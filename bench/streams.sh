#!/bin/sh
# Resident memory of `tarn serve` holding 1,000 idle event streams (GET /api/events, 8 for each of
# 125 people, the most a person may have), beside the same server holding 1,000 idle keep-alive
# connections (one GET /healthz each, then quiet). It prints the server's resident memory idle,
# with the connections open, and what each connection costs.
#
#   bench/streams.sh [path/to/tarn]     (default: build/cmd/tarn/tarn)
#
# BENCH_CONNECTIONS (1000) sets how many. On 2027-01-04: 8.8 KB for each keep-alive connection,
# 14.0 KB for each event stream (its coroutine frames, its queue and its place in the lists).
set -eu
. "$(dirname "$0")/notebook.sh"

bin=${1:-build/cmd/tarn/tarn}
[ -x "$bin" ] || { echo "streams.sh: no tarn binary at $bin" >&2; exit 1; }
n=${BENCH_CONNECTIONS:-1000}

bench_workdir
bench_settings "$dir" "$port"
# Every connection comes from 127.0.0.1: room for all of them from one address.
python3 - "$dir/tarn.json" "$n" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
c = json.load(open(path))
c["max_connections"] = n + 1024
c["max_connections_per_client"] = n + 512
json.dump(c, open(path, "w"))
PY
ulimit -n 8192 2>/dev/null || true

# Each kind is measured on a server of its own, started afresh: what the allocator kept from the
# one would hide the other.
for kind in keep-alive streams; do
"$bin" serve -config "$dir/tarn.json" 2>>"$dir/log" &
pid=$!
bench_wait "$port" "$dir/log" streams.sh

python3 - "$dir/tarn.json" "$port" "$n" "$pid" "$kind" <<'PY'
import base64, hashlib, hmac, json, socket, sys, time
path, port, n, pid, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
secret = json.load(open(path))["secret"]

def cookie(who):
    record = {"s": who, "n": who, "e": who + "@example.com", "u": who, "x": int(time.time()) + 86400}
    payload = base64.urlsafe_b64encode(json.dumps(record, separators=(",", ":")).encode()).rstrip(b"=").decode()
    tag = hmac.new(secret.encode(), ("session|" + payload).encode(), hashlib.sha256).hexdigest()
    return "tarn_session=" + payload + "." + tag

def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])  # KiB

def opened(request, until):
    conns = []
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request(i).encode())
        got = b""
        while until not in got:
            piece = s.recv(4096)
            if not piece:
                sys.exit("the server closed connection %d: %r" % (i, got[:200]))
            got += piece
        if b" 200 " not in got.split(b"\r\n", 1)[0]:
            sys.exit("connection %d: %r" % (i, got[:200]))
        conns.append(s)
    return conns

people = [cookie("bench%d" % (i // 8)) for i in range(n)]
# Each person's notebook opened once first, so that what the streams cost is all that differs.
for who in sorted(set(people)):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /api/me HTTP/1.1\r\nHost: b\r\nCookie: %s\r\nConnection: close\r\n\r\n" % who).encode())
    while s.recv(65536):
        pass
    s.close()
time.sleep(1)
idle = rss()
if kind == "streams":
    conns = opened(lambda i: "GET /api/events HTTP/1.1\r\nHost: b\r\nCookie: %s\r\n\r\n" % people[i],
                   b"event: hello")
else:
    conns = opened(lambda i: "GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n", b"\r\n\r\n")
time.sleep(1)
held = rss()
for s in conns:
    s.close()
print("streams.sh: %d idle %s: %.1f MB with %d notebooks open, %.1f MB idle (%.1f KB each)" %
      (n, "event streams" if kind == "streams" else "keep-alive connections", held / 1024,
       len(set(people)), idle / 1024, (held - idle) / n))
PY
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
done
