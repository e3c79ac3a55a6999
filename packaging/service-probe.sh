#!/bin/sh
# Runs inside the container that the package test boots with systemd as PID 1: starts
# tarn.service the way an administrator would and writes what it saw as name=value lines to
# /probe/result (the test reads them), the journal to /probe/journal, then powers the container
# off. Every wait is bounded, and all of them together stay below the test's limit.
out=/probe/result
: >"$out"
say() { echo "$1=$2" >>"$out"; }
state() { systemctl show -p "$1" --value tarn.service; }
wait_state() {
  for _ in $(seq 1 150); do
    [ "$(state ActiveState)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
healthy() {
  for _ in $(seq 1 100); do
    [ "$(curl -fsS --max-time 0.5 http://127.0.0.1:8490/healthz 2>/dev/null)" = ok ] && return 0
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

# Installing runs the maintainer scripts under the running systemd: they make the user and the
# folders and leave the service off until it is given its settings.
dpkg --force-depends --log=/dev/null --install /probe/tarn.deb >/probe/dpkg.log 2>&1
say install "$? $(systemctl is-enabled tarn.service 2>&1) $(state ActiveState)"
say user "$(getent passwd tarn | cut -d: -f6,7)"
say folders "$(stat -c '%n:%a:%U' /etc/tarn /var/lib/tarn | tr '\n' ' ')"

# The first start, before any sign-in setting is given: it writes the settings file and stops
# with status 2, which is not restarted.
systemctl start tarn.service
wait_state failed
say first "$(state Result) $(state ExecMainStatus) $(state NRestarts)"
say settings "$(stat -c '%a:%U' /etc/tarn/tarn.json 2>&1) $(stat -c '%a:%U' /etc/tarn/key 2>&1) $(ls -A /etc/tarn | tr '\n' ' ')"

# The sign-in provider of tools/devprovider, from the source tree mounted at /repo.
node /repo/tools/devprovider/main.mjs --port 8491 --client-id tarn --client-secret probe-secret \
  --redirect-uri http://127.0.0.1:8490/auth/callback >/probe/provider.log 2>&1 &
provider=$!
for _ in $(seq 1 150); do
  grep -q 'devprovider listening' /probe/provider.log && break
  sleep 0.1
done

# With the sign-in settings in the environment file it serves, and a person's page is written.
cat >/etc/default/tarn <<'EOF'
TARN_PUBLIC_URL=http://127.0.0.1:8490
TARN_OIDC_ISSUER=http://127.0.0.1:8491
TARN_OIDC_CLIENT_ID=tarn
TARN_OIDC_CLIENT_SECRET=probe-secret
TARN_METRICS_LISTEN=127.0.0.1:9100
EOF
systemctl reset-failed tarn.service
systemctl start tarn.service
healthy && say serving yes
say ready "$(curl -s --max-time 1 -w ' %{http_code}' http://127.0.0.1:8490/readyz | tr -d '\n')"
say write "$(timeout 20 node /repo/packaging/service-signin.mjs write 2>&1 | tr '\n' ' ')"
say metrics "$(curl -s --max-time 2 http://127.0.0.1:9100/metrics | grep -c '^tarn_http_requests_total{')"
pid=$(state MainPID)
say process "$(stat -c %U "/proc/$pid") $(status "$pid" CapEff) $(status "$pid" CapBnd) $(status "$pid" NoNewPrivs) $(status "$pid" Seccomp)"
say mounts "$(mount_opts "$pid" /) $(mount_opts "$pid" /etc/tarn) $(mount_opts "$pid" /var/lib/tarn) $(mount_opts "$pid" /usr)"

say security "$(systemd-analyze security tarn.service 2>&1 | tail -1)"

# A crash is restarted.
kill -9 "$pid"
for _ in $(seq 1 150); do
  [ "$(state NRestarts)" -ge 1 ] && [ "$(state ActiveState)" = active ] && break
  sleep 0.1
done
healthy && say restarted "$(state NRestarts)"
say read "$(timeout 20 node /repo/packaging/service-signin.mjs 2>&1 | tr '\n' ' ')"

# An upgrade restarts the running service on the new binary and keeps both settings files and
# the key.
kept=$(sha256sum /etc/tarn/tarn.json /etc/tarn/key /etc/default/tarn)
old=$(state MainPID)
dpkg --force-depends --log=/dev/null --install /probe/tarn.deb >>/probe/dpkg.log 2>&1
rc=$?
for _ in $(seq 1 150); do
  new=$(state MainPID)
  [ "$new" != "$old" ] && [ "$new" != 0 ] && break
  sleep 0.1
done
[ "$new" != "$old" ] && healthy && restarted=restarted
[ "$(sha256sum /etc/tarn/tarn.json /etc/tarn/key /etc/default/tarn)" = "$kept" ] && same=kept
say upgraded "$rc ${restarted:-not-restarted} ${same:-changed}"
say after_upgrade "$(timeout 20 node /repo/packaging/service-signin.mjs 2>&1 | tr '\n' ' ')"

# A stop is an orderly shutdown.
systemctl stop tarn.service
say stopped "$(state Result) $(state ExecMainStatus)"
journalctl -u tarn.service --no-pager -o cat >/probe/journal

# Removing a running service stops it; purging keeps the settings file and the notebooks.
systemctl start tarn.service
healthy
dpkg --log=/dev/null --remove tarn >>/probe/dpkg.log 2>&1
say removed "$? $(pgrep -x tarn >/dev/null && echo running || echo stopped) $(state LoadState)"
dpkg --log=/dev/null --purge tarn >>/probe/dpkg.log 2>&1
say purged "$? $(ls /etc/tarn | tr '\n' ' ')$(ls /var/lib/tarn)"
# Stopped here: left to the shutdown, the provider holds it up for systemd's 90 s stop limit.
kill "$provider"
wait "$provider"
say done yes
systemctl poweroff
