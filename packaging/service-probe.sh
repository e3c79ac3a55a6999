#!/bin/sh
# Runs inside the container that the package test boots with systemd as PID 1: starts
# tarn.service the way an administrator would and writes what it saw as name=value lines to
# /probe/result (the test reads them), the journal to /probe/journal, then powers the container
# off. Every wait is bounded.
out=/probe/result
: >"$out"
say() { echo "$1=$2" >>"$out"; }
state() { systemctl show -p "$1" --value tarn.service; }
wait_state() {
  for _ in $(seq 1 300); do
    [ "$(state ActiveState)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
healthy() {
  for _ in $(seq 1 300); do
    [ "$(curl -fsS --max-time 1 http://127.0.0.1:8490/healthz 2>/dev/null)" = ok ] && return 0
    sleep 0.1
  done
  return 1
}
status() { grep "^$2:" "/proc/$1/status" | tr -d ' \t' | cut -d: -f2; }
# The first mount option (ro or rw) of the last mount at a path, as the process sees it.
mount_opts() {
  o=
  while read -r _ _ _ _ at opts _; do
    [ "$at" = "$2" ] && o=${opts%%,*}
  done <"/proc/$1/mountinfo"
  echo "$o"
}

say user "$(getent passwd tarn | cut -d: -f6,7)"
say folders "$(stat -c '%n:%a:%U' /etc/tarn /var/lib/tarn | tr '\n' ' ')"

# The first start, before any sign-in setting is given: it writes the settings file and stops
# with status 2, which is not restarted.
systemctl start tarn.service
wait_state failed
say first "$(state Result) $(state ExecMainStatus) $(state NRestarts)"
say settings "$(stat -c '%a:%U' /etc/tarn/tarn.json 2>&1) $(ls -A /etc/tarn | tr '\n' ' ')"

# With the sign-in settings in the environment file it serves.
cat >/etc/default/tarn <<'EOF'
TARN_PUBLIC_URL=http://127.0.0.1:8490
TARN_OIDC_ISSUER=http://127.0.0.1:9/
TARN_OIDC_CLIENT_ID=tarn
TARN_OIDC_CLIENT_SECRET=probe-secret
EOF
systemctl reset-failed tarn.service
systemctl start tarn.service
healthy && say serving yes
pid=$(state MainPID)
say process "$(stat -c %U "/proc/$pid") $(status "$pid" CapEff) $(status "$pid" CapBnd) $(status "$pid" NoNewPrivs) $(status "$pid" Seccomp)"
say mounts "$(mount_opts "$pid" /) $(mount_opts "$pid" /etc/tarn) $(mount_opts "$pid" /var/lib/tarn) $(mount_opts "$pid" /usr)"

# A crash is restarted.
kill -9 "$pid"
for _ in $(seq 1 300); do
  [ "$(state NRestarts)" -ge 1 ] && [ "$(state ActiveState)" = active ] && break
  sleep 0.1
done
healthy && say restarted "$(state NRestarts)"

# A stop is an orderly shutdown.
systemctl stop tarn.service
say stopped "$(state Result) $(state ExecMainStatus)"
journalctl -u tarn.service --no-pager -o cat >/probe/journal
say done yes
systemctl poweroff
