#!/bin/sh
# Resident memory of `tarn serve` under a long mixed load: the notes API (lists, finds, pages,
# saves) and the client's files, from 16 connections. It prints the server's resident memory
# after each round of load, once idle, then that of a fresh server on the same data with the same
# notebook open, so growth that stays after the load (a leak, or memory the allocator keeps)
# shows. On 2027-01-04, 5000 pages, 6 rounds of 20 s: 51 MB idle after the load when freed memory
# stayed in the threads' arenas, 34 MB once it went back after large replies; 29 MB fresh.
#
#   bench/memory.sh [path/to/tarn]     (default: build/cmd/tarn/tarn)
#
# BENCH_ROUNDS (6) and BENCH_SECONDS (20) set the load, TARN_BENCH_PAGES (3000) the notebook's
# size. Set MALLOC_ARENA_MAX or other glibc tunables in the environment to compare allocators'
# settings; the server inherits them.
set -eu
. "$(dirname "$0")/notebook.sh"

bin=${1:-build/cmd/tarn/tarn}
[ -x "$bin" ] || { echo "memory.sh: no tarn binary at $bin" >&2; exit 1; }
for tool in wrk curl python3; do
  command -v $tool >/dev/null || { echo "memory.sh: $tool is not installed" >&2; exit 1; }
done
rounds=${BENCH_ROUNDS:-6}
seconds=${BENCH_SECONDS:-20}
pages=${TARN_BENCH_PAGES:-3000}

bench_workdir
bench_settings "$dir" "$port"

start_server() {
  "$bin" serve -config "$dir/tarn.json" 2>>"$dir/log" &
  pid=$!
  bench_wait "$port" "$dir/log" memory.sh
}
stop_server() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}
rss() { awk '/^VmRSS/ { printf "%.0f MB", $2 / 1024 }' "/proc/$pid/status"; }

start_server
# The session cookie, sealed with the secret serve wrote into the settings file.
cookie=$(bench_cookie "$dir")
ids=$(bench_seed "$port" "$cookie" "$pages" 64)
lua_ids=$(for i in $ids; do printf '"%s",' "$i"; done)

# Each connection goes round the requests a person's browser makes, saving one of its own pages
# with one of two texts (so the notebook does not grow but for the versions it keeps).
cat >"$dir/mixed.lua" <<LUA
local ids = {$lua_ids}
local words = {"harbour", "lantern", "meadow", "orbit", "pepper", "quartz", "river", "zzz"}
local n, me = 0, 0
local counter = 0
function setup(thread) counter = counter + 1; thread:set("me", counter) end
function request()
  n = n + 1
  local h = {["Cookie"] = "$cookie"}
  local k = n % 10
  local id = ids[(me * 7 + n) % #ids + 1]
  if k == 0 then
    h["Accept-Encoding"] = "gzip"
    return wrk.format("GET", "/api/pages", h)
  elseif k == 1 then return wrk.format("GET", "/api/pages", h)
  elseif k == 2 then return wrk.format("GET", "/api/notes?limit=50", h)
  elseif k == 3 then return wrk.format("GET", "/api/find?q=" .. words[n % #words + 1], h)
  elseif k == 4 or k == 5 then return wrk.format("GET", "/api/notes/" .. id, h)
  elseif k == 6 then
    h["X-Tarn"] = "1"
    h["Content-Type"] = "application/json"
    local body = '{"body":"Saved again: ' .. words[n % 2 + 1] .. ' #tag1 [[Page 7]]"}'
    return wrk.format("PUT", "/api/notes/" .. ids[me % #ids + 1], h, body)
  elseif k == 7 then return wrk.format("GET", "/app.js", {["Accept-Encoding"] = "gzip"})
  elseif k == 8 then return wrk.format("GET", "/api/me", h)
  else return wrk.format("GET", "/api/notes/" .. id .. "/history", h)
  end
end
LUA

echo "$pages pages; 16 connections, $rounds rounds of $seconds s"
echo "after seeding: $(rss)"
total=0
r=0
while [ $r -lt "$rounds" ]; do
  r=$((r + 1))
  wrk -t 4 -c 16 -d "${seconds}s" -s "$dir/mixed.lua" "http://127.0.0.1:$port" >"$dir/wrk.out" 2>&1
  done_now=$(awk '/requests in/ { print $1 }' "$dir/wrk.out")
  bad=$(awk '/Non-2xx/ { print $5 }' "$dir/wrk.out")
  total=$((total + done_now))
  echo "round $r: $total requests${bad:+ ($bad error replies)}: $(rss)"
done
sleep 2
echo "idle after the load: $(rss)"

stop_server
start_server
curl -sf -o /dev/null -H "Cookie: $cookie" "http://127.0.0.1:$port/api/pages"
echo "a fresh server with the notebook open: $(rss)"
