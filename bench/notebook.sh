# Shared by the load benchmarks (sourced): a temporary folder and port, a settings file for a server on 127.0.0.1, the wait for
# it to answer, a session cookie sealed the way the server seals it, and a notebook of pages made
# through the API. POSIX sh.

# Makes a temporary folder (in $dir) and finds a free port (in $port); when the script ends, the
# server whose id the script keeps in $pid is stopped and the folder removed: bench_workdir
bench_workdir() {
  dir=$(mktemp -d)
  pid=
  trap bench_cleanup EXIT INT TERM
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
}
bench_cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}

# Writes the settings of a server on 127.0.0.1:PORT with its data under DIR: bench_settings DIR PORT
bench_settings() {
  cat >"$1/tarn.json" <<JSON
{
  "listen": "127.0.0.1:$2",
  "data_dir": "$1/data",
  "public_url": "http://127.0.0.1:$2",
  "oidc": {"issuer": "http://127.0.0.1:9/", "client_id": "bench", "client_secret": "bench"}
}
JSON
}

# Waits up to 10 s for the server to answer: bench_wait PORT LOG NAME
bench_wait() {
  i=0
  until curl -sf "http://127.0.0.1:$1/healthz" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "$3: the server did not start" >&2; cat "$2" >&2; exit 1; }
    sleep 0.1
  done
}

# Prints a session cookie for the person "bench", sealed with the secret serve wrote into the
# settings file: bench_cookie DIR
bench_cookie() {
  python3 - "$1/tarn.json" <<'PY'
import base64, hashlib, hmac, json, sys, time
secret = json.load(open(sys.argv[1]))["secret"]
record = {"s": "bench", "n": "Bench", "e": "bench@example.com", "u": "bench", "x": int(time.time()) + 86400}
payload = base64.urlsafe_b64encode(json.dumps(record, separators=(",", ":")).encode()).rstrip(b"=").decode()
tag = hmac.new(secret.encode(), ("session|" + payload).encode(), hashlib.sha256).hexdigest()
print("tarn_session=" + payload + "." + tag)
PY
}

# Makes PAGES pages of tagged, linked prose through POST /api/notes from 8 connections and prints
# the IDs of the first FIRST: bench_seed PORT COOKIE PAGES FIRST
bench_seed() {
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import http.client, json, random, sys, threading
port, cookie, total, first = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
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
print(" ".join(ids[:first]))
PY
}
