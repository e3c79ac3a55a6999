#!/bin/sh
# Load test of the HTTP server: starts the built tarn on 127.0.0.1 and runs wrk against the
# health check and a static file, 64 connections for 10 s each, printing requests/s and the
# latency percentiles.
#
#   bench/http.sh [path/to/tarn]     (default: build/cmd/tarn/tarn)
set -eu

bin=${1:-build/cmd/tarn/tarn}
[ -x "$bin" ] || { echo "http.sh: no tarn binary at $bin" >&2; exit 1; }
command -v wrk >/dev/null || { echo "http.sh: wrk is not installed" >&2; exit 1; }

dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

# A free port chosen by the system.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/tarn.json" <<JSON
{
  "listen": "127.0.0.1:$port",
  "data_dir": "$dir/data",
  "public_url": "http://127.0.0.1:$port",
  "oidc": {"issuer": "http://127.0.0.1:9/", "client_id": "bench", "client_secret": "bench"}
}
JSON
"$bin" serve -config "$dir/tarn.json" 2>"$dir/log" &
pid=$!

i=0
until curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 100 ] || { echo "http.sh: the server did not start" >&2; cat "$dir/log" >&2; exit 1; }
  sleep 0.1
done

echo "cores: $(nproc)"
for path in /healthz /app.js; do
  echo "== GET $path, 64 connections, 10 s"
  wrk -t 4 -c 64 -d 10s --latency "http://127.0.0.1:$port$path" |
    grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Latency|Non-2xx|Socket errors'
done

# The notes API on a notebook of 10,000 pages, 16 connections. The session cookie is sealed
# here with the secret that serve wrote into the settings file, the way the server seals it.
pages=${TARN_BENCH_PAGES:-10000}
cookie=$(python3 - "$dir/tarn.json" <<'PY'
import base64, hashlib, hmac, json, sys, time
secret = json.load(open(sys.argv[1]))["secret"]
record = {"s": "bench", "n": "Bench", "e": "bench@example.com", "u": "bench", "x": int(time.time()) + 86400}
payload = base64.urlsafe_b64encode(json.dumps(record, separators=(",", ":")).encode()).rstrip(b"=").decode()
tag = hmac.new(secret.encode(), ("session|" + payload).encode(), hashlib.sha256).hexdigest()
print("tarn_session=" + payload + "." + tag)
PY
)
echo "== seeding $pages pages through POST /api/notes"
start=$(date +%s)
id=$(python3 - "$port" "$cookie" "$pages" <<'PY'
import http.client, json, random, sys, threading
port, cookie, total = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
words = ("harbour lantern meadow orbit pepper quartz river saddle timber velvet willow "
         "amber beacon cinder delta ember falcon garnet hollow island jasper kernel").split()
ids, lock = [], threading.Lock()
def work(part):
    rnd = random.Random(part)
    c = http.client.HTTPConnection("127.0.0.1", port)
    for i in range(part, total, 8):
        text = " ".join(rnd.choice(words) for _ in range(60))
        body = f"#tag{i % 20} {text}\n\nSee [[Page {rnd.randrange(total)}]].\n"
        c.request("POST", "/api/notes", json.dumps({"title": f"Page {i}", "body": body}),
                  {"Cookie": cookie, "X-Tarn": "1", "Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        if r.status != 201:
            sys.exit(f"seeding: {r.status} {data[:200]!r}")
        with lock:
            ids.append(json.loads(data)["id"])
threads = [threading.Thread(target=work, args=(p,)) for p in range(8)]
for t in threads: t.start()
for t in threads: t.join()
if len(ids) != total: sys.exit(f"seeding made {len(ids)} of {total} pages")
print(" ".join(ids[:16]))
PY
)
sixteen=$id
id=${sixteen%% *}
echo "seeded in $(($(date +%s) - start)) s"

for path in /api/pages "/api/notes?limit=50" "/api/find?q=harbour"; do
  echo "== GET $path, $pages pages, 16 connections, 10 s"
  wrk -t 4 -c 16 -d 10s --latency -H "Cookie: $cookie" "http://127.0.0.1:$port$path" |
    grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Latency|Non-2xx|Socket errors'
done

cat >"$dir/put.lua" <<LUA
wrk.method = "PUT"
wrk.path = "/api/notes/$id"
wrk.headers["Cookie"] = "$cookie"
wrk.headers["X-Tarn"] = "1"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"body":"An edited page about the harbour and the lantern.\\\\n\\\\n#tag1 [[Page 7]]"}'
LUA
echo "resident memory before the saves: $(grep VmRSS /proc/$pid/status)"
echo "== PUT /api/notes/{id}, $pages pages, 16 connections, 10 s"
wrk -t 4 -c 16 -d 10s --latency -s "$dir/put.lua" "http://127.0.0.1:$port" |
  grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Latency|Non-2xx|Socket errors'

# 16 clients on 16 pages: one connection per wrk thread, each saving a page of its own. Every
# reply comes after the save is durable; compare with the bare durable-write loop of
# bench/save_bench, run on the same disk.
lua_ids=$(for i in $sixteen; do printf '"%s",' "$i"; done)
cat >"$dir/put16.lua" <<LUA
local ids = {$lua_ids}
local n = 0
function setup(thread)
  n = n + 1
  thread:set("id", ids[n])
end
function init(args)
  wrk.method = "PUT"
  wrk.path = "/api/notes/" .. id
  wrk.headers["Cookie"] = "$cookie"
  wrk.headers["X-Tarn"] = "1"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = '{"body":"An edited page about the harbour and the lantern.\\\\n\\\\n#tag1 [[Page 7]]"}'
end
LUA
echo "== PUT /api/notes/{id}, 16 clients on 16 pages, $pages pages, 10 s"
wrk -t 16 -c 16 -d 10s --latency -s "$dir/put16.lua" "http://127.0.0.1:$port" |
  grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Latency|Non-2xx|Socket errors'
echo "resident memory after the saves: $(grep VmRSS /proc/$pid/status)"
