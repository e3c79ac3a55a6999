#!/bin/sh
# Load test of the HTTP server beside nginx serving the same bytes, in one run on pinned cores:
# the server (tarn, then nginx) on two cores, wrk on two others, 16 connections. For each route
# it prints both rates and latencies and their ratio; the machine is shared, so the ratios are
# what to compare between runs, not the absolute numbers.
#
#   bench/http.sh [path/to/tarn]     (default: build/cmd/tarn/tarn)
#
# BENCH_SECONDS (10) sets each wrk run's length, TARN_BENCH_PAGES (10000) the notebook's size,
# BENCH_SERVER_CORES (0,1) and BENCH_WRK_CORES (2,3) the cores.
set -eu
. "$(dirname "$0")/notebook.sh"
PATH=$PATH:/usr/sbin:/sbin  # nginx

bin=${1:-build/cmd/tarn/tarn}
[ -x "$bin" ] || { echo "http.sh: no tarn binary at $bin" >&2; exit 1; }
for tool in wrk nginx taskset curl python3; do
  command -v $tool >/dev/null || { echo "http.sh: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
seconds=${BENCH_SECONDS:-10}
server_cores=${BENCH_SERVER_CORES:-0,1}
wrk_cores=${BENCH_WRK_CORES:-2,3}
conns=16

dir=$(mktemp -d)
pid=
npid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$npid" ]; then kill "$npid" 2>/dev/null || true; wait "$npid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

# A free port chosen by the system.
freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(freeport)
nport=$(freeport)
bench_settings "$dir" "$port"
taskset -c "$server_cores" "$bin" serve -config "$dir/tarn.json" 2>"$dir/log" &
pid=$!

bench_wait "$port" "$dir/log" http.sh

# The notes API on a notebook of 10,000 pages. The session cookie is sealed here with the secret
# that serve wrote into the settings file, the way the server seals it.
pages=${TARN_BENCH_PAGES:-10000}
cookie=$(bench_cookie "$dir")
echo "== seeding $pages pages through POST /api/notes"
start=$(date +%s)
id=$(bench_seed "$port" "$cookie" "$pages" 16)
sixteen=$id
id=${sixteen%% *}
echo "seeded in $(($(date +%s) - start)) s"

# The routes: a name, the path, and the request headers wrk sends (one per line).
mkdir -p "$dir/nginx" "$dir/nginx-tmp"
: >"$dir/routes"
route() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$dir/routes"; }
route healthz /healthz ""
route toolkit.js /core/toolkit.js ""
route toolkit.js-gzip /core/toolkit.js "Accept-Encoding: gzip"
route api-pages /api/pages "Cookie: $cookie"
route api-pages-gzip /api/pages "Cookie: $cookie|Accept-Encoding: gzip"
route api-notes-50 "/api/notes?limit=50" "Cookie: $cookie"
route api-notes-50-gzip "/api/notes?limit=50" "Cookie: $cookie|Accept-Encoding: gzip"
route api-find "/api/find?q=harbour" "Cookie: $cookie"

# nginx serves, for each route, the exact bytes tarn answers it with, under the same content
# type and coding, from a file.
locations=
n=0
while IFS="$(printf '\t')" read -r name path headers; do
  n=$((n + 1))
  set --
  oldifs=$IFS; IFS='|'
  for h in $headers; do [ -n "$h" ] && set -- "$@" -H "$h"; done
  IFS=$oldifs
  curl -sf -o "$dir/nginx/r$n" -D "$dir/nginx/r$n.head" "$@" "http://127.0.0.1:$port$path"
  type=$(grep -i '^content-type:' "$dir/nginx/r$n.head" | cut -d' ' -f2- | tr -d '\r')
  enc=$(grep -i '^content-encoding:' "$dir/nginx/r$n.head" | cut -d' ' -f2- | tr -d '\r')
  extra=
  [ -n "$enc" ] && extra="add_header Content-Encoding $enc;"
  locations="$locations
    location = /r$n { alias $dir/nginx/r$n; default_type \"$type\"; $extra }"
done <"$dir/routes"
cat >"$dir/nginx.conf" <<NGINX
user root;
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  types { }
  client_body_temp_path $dir/nginx-tmp/body;
  proxy_temp_path $dir/nginx-tmp/proxy;
  fastcgi_temp_path $dir/nginx-tmp/fastcgi;
  uwsgi_temp_path $dir/nginx-tmp/uwsgi;
  scgi_temp_path $dir/nginx-tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;$locations
  }
}
NGINX

# Runs wrk on one URL and prints "rate p50 p99" (requests/s, milliseconds).
load() {
  url=$1; shift
  taskset -c "$wrk_cores" wrk -t "${threads:-2}" -c $conns -d "${seconds}s" --latency "$@" "$url" >"$dir/wrk.out" 2>&1
  python3 - "$dir/wrk.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def ms(label):
    m = re.search(r"^\s+" + label + r"%\s+([\d.]+)(us|ms|s)\b", text, re.M)
    if not m: return float("nan")
    v = float(m.group(1))
    return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v
m = re.search(r"Requests/sec:\s+([\d.]+)", text)
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if bad: print(f"http.sh: {bad.group(1)} error replies", file=sys.stderr)
print(f"{float(m.group(1)) if m else 0:.0f} {ms('50'):.3f} {ms('99'):.3f}")
PY
}

echo "cores: server $server_cores, wrk $wrk_cores; $conns connections, ${seconds} s per run"
n=0
while IFS="$(printf '\t')" read -r name path headers; do
  n=$((n + 1))
  set --
  oldifs=$IFS; IFS='|'
  for h in $headers; do [ -n "$h" ] && set -- "$@" -H "$h"; done
  IFS=$oldifs
  load "http://127.0.0.1:$port$path" "$@" >"$dir/tarn.$n"
done <"$dir/routes"

# Saves, 16 clients on one page, each reply after the page is durable (nothing to set beside).
cat >"$dir/put.lua" <<LUA
wrk.method = "PUT"
wrk.path = "/api/notes/$id"
wrk.headers["Cookie"] = "$cookie"
wrk.headers["X-Tarn"] = "1"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"body":"An edited page about the harbour and the lantern.\\\\n\\\\n#tag1 [[Page 7]]"}'
LUA
echo "resident memory before the saves: $(grep VmRSS /proc/$pid/status)"
load "http://127.0.0.1:$port" -s "$dir/put.lua" >"$dir/put"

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
threads=16 load "http://127.0.0.1:$port" -s "$dir/put16.lua" >"$dir/put16"
threads=
echo "resident memory after the saves: $(grep VmRSS /proc/$pid/status)"

# tarn is stopped before nginx starts, so each has the two server cores alone.
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
taskset -c "$server_cores" nginx -c "$dir/nginx.conf" &
npid=$!
i=0
until curl -sf -o /dev/null "http://127.0.0.1:$nport/r1"; do
  i=$((i + 1))
  [ $i -lt 100 ] || { echo "http.sh: nginx did not start" >&2; cat "$dir/nginx.err" >&2; exit 1; }
  sleep 0.1
done
n=0
while IFS="$(printf '\t')" read -r name path headers; do
  n=$((n + 1))
  load "http://127.0.0.1:$nport/r$n" >"$dir/nginx.$n"
done <"$dir/routes"
kill "$npid"; wait "$npid" 2>/dev/null || true; npid=

printf '%-16s %9s %9s %7s  %17s  %17s  %8s\n' route "tarn/s" "nginx/s" ratio "tarn p50/p99 ms" \
  "nginx p50/p99 ms" bytes
n=0
while IFS="$(printf '\t')" read -r name path headers; do
  n=$((n + 1))
  read -r tr t50 t99 <"$dir/tarn.$n"
  read -r nr n50 n99 <"$dir/nginx.$n"
  size=$(wc -c <"$dir/nginx/r$n")
  ratio=$(python3 -c "print(f'{$tr / $nr:.2f}' if $nr else '-')")
  printf '%-16s %9s %9s %7s  %8s/%-8s  %8s/%-8s  %8s\n' "$name" "$tr" "$nr" "$ratio" "$t50" "$t99" \
    "$n50" "$n99" "$size"
done <"$dir/routes"
read -r pr p50 p99 <"$dir/put"
printf '%-16s %9s %9s %7s  %8s/%-8s\n' "PUT note" "$pr" - - "$p50" "$p99"
read -r pr p50 p99 <"$dir/put16"
printf '%-16s %9s %9s %7s  %8s/%-8s\n' "PUT 16 pages" "$pr" - - "$p50" "$p99"
