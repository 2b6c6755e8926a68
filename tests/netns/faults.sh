#!/bin/bash
# Faults end to end: two clients in namespaces of their own, the reference
# service in a third. Links are dropped under a ping flood, UDP is refused in
# the middle of a session, the data endpoint goes silent, the service is
# killed and started again on the same ports, and one client connects and
# disconnects over and over. Each time: no crash, traffic comes back, and the
# client's descriptors and threads return to where they were.
#   faults.sh BUILD_DIR          (QUORLEN_SOAK_CYCLES=N for a longer soak; default 30)
set -u
build=${1:?build directory}
quorlen=$build/src/quorlen
ref=$build/refservice/quorlen-refservice
cycles=${QUORLEN_SOAK_CYCLES:-30}

. "$(dirname "$0")/lib.sh"
begin_run qf

start=$(date +%s)
ok() { passes=$((passes + 1)); echo "ok [$(($(date +%s) - start))s]: $*"; }
fail() { failures=$((failures + 1)); echo "FAIL: $*"; }

# ---- the network ------------------------------------------------------------
make_network

# ---- the reference service (restartable on the same ports) -----------------
admin_token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
ref_pid=""
start_ref() {  # extra flags...
  : >"$tmp/ref.out"
  ip netns exec $S "$ref" --listen-host 198.18.0.1 --admin-token "$admin_token" \
    --room main.ABCDE-FGHIJ:8 --print-ports "$@" >"$tmp/ref.out" 2>>"$tmp/ref.err" &
  ref_pid=$!
  pids="$pids $ref_pid"
  for _ in $(seq 100); do grep -q '^ready' "$tmp/ref.out" && return 0; sleep 0.1; done
  echo "reference service did not start:"; cat "$tmp/ref.out" "$tmp/ref.err"; exit 1
}
start_ref
registry=$(sed -n 's/^registry \(http[^ ]*\).*/\1/p' "$tmp/ref.out")
admin=$(sed -n 's/^admin \(http[^ ]*\).*/\1/p' "$tmp/ref.out")
api_port=$(sed -n 's/^server main api http:[^ ]*:\([0-9]*\) .*/\1/p' "$tmp/ref.out")
data_port=$(sed -n 's/^server main .* data [^ ]*:\([0-9]*\) .*/\1/p' "$tmp/ref.out")
cert1=$(sed -n 's/^server main .* cert \([0-9a-f]*\).*/\1/p' "$tmp/ref.out")

fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
threads() { ls "/proc/$1/task" 2>/dev/null | wc -l; }
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
alive() { kill -0 "${pid[$1]}" 2>/dev/null; }
# The client's descriptors and threads back to a level (a little slack for a
# connection thread of the control API that is still ending).
settles() {  # name fds threads
  for _ in $(seq 50); do
    [ "$(fds "${pid[$1]}")" -le $(($2 + 2)) ] && [ "$(threads "${pid[$1]}")" -le $(($3 + 1)) ] && return 0
    sleep 0.1
  done
  echo "  $1: fds $2 -> $(fds "${pid[$1]}"), threads $3 -> $(threads "${pid[$1]}")"
  return 1
}
connect() {  # name
  local r
  r=$(api "$1" POST /api/connect '{"code":"main.ABCDE-FGHIJ","nickname":"'"$1"'"}')
  [ "$r" = '{"ok":true}' ] || { echo "  connect $1: $r"; return 1; }
}

start_client a $A
start_client b $B
connect a && connect b && ok "both connect" || fail "connect"
ipa=$(field "$(api a GET /api/state)" ip)
ipb=$(field "$(api b GET /api/state)" ip)
can_ping a "$ipb" && ok "a pings b" || fail "a cannot ping b"
fa=$(fds "${pid[a]}") ta=$(threads "${pid[a]}")

# ---- links dropped under a ping flood ---------------------------------------
ip netns exec $A ping -f -w 12 -s 1000 -q "$ipb" >"$tmp/flood.out" 2>&1 &
flood=$!
pids="$pids $flood"
for i in 1 2 3; do
  sleep 1
  knob /admin/drop-links
  wait_state a state connected 20 || fail "drop $i under flood: a did not come back"
done
wait $flood
alive a && alive b && ok "both clients alive after 3 drops under a flood" || fail "a client died"
sed -n 's/.*\([0-9]* packets transmitted.*\)/\1/p' "$tmp/flood.out" | head -1 | sed 's/^/  flood: /'
can_ping a "$ipb" && ok "traffic resumes after the drops" || fail "no ping after the drops"
settles a "$fa" "$ta" && ok "a's fds ($fa) and threads ($ta) back after the drops" || fail "a leaks after the drops"

# ---- UDP refused in the middle of a session ---------------------------------
knob /admin/udp?mode=refuse
knob /admin/drop-links
wait_state a transport tls 40 && wait_state b transport tls 40 && ok "both fall back to tls" || fail "no tls fallback"
can_ping a "$ipb" && ok "ping over tls" || fail "no ping over tls"
knob /admin/udp?mode=open
knob /admin/drop-links
wait_state a transport dtls 40 && ok "a is back on dtls once UDP is open" || fail "a stays on tls"

# ---- a data endpoint that goes silent ----------------------------------------
if [ "${QUORLEN_FAULTS_SILENCE:-1}" = 1 ]; then
  knob /admin/silent?on=true
  wait_state a state reconnecting 45 && ok "a drops a silent link" || fail "a kept a silent link"
  knob /admin/silent?on=false
  wait_state a state connected 40 && can_ping a "$ipb" && ok "traffic resumes after the silence" ||
    fail "no recovery after the silence"
fi

# ---- the service killed and started again on the same ports ----------------
kill -KILL "$ref_pid"
wait "$ref_pid" 2>/dev/null
start_ref --registry-port "${registry##*:}" --admin-port "${admin##*:}" \
  --api-ports "$api_port" --data-ports "$data_port"
cert2=$(sed -n 's/^server main .* cert \([0-9a-f]*\).*/\1/p' "$tmp/ref.out")
[ "$cert1" != "$cert2" ] && ok "the restarted service has a new certificate" || true
# The client's pinned certificate no longer matches: each redial fails the
# pin, which is a failed dial, not an unknown session, so the supervisor keeps
# retrying until its 10-minute limit. What must hold: it neither hangs nor
# dies, its state is answered, and the user can disconnect and connect again.
outcome=""
slowest=0
end=$(($(date +%s) + 10))
while [ "$(date +%s)" -lt $end ]; do
  t0=$(date +%s%N)
  sa=$(api a GET /api/state)
  t1=$((($(date +%s%N) - t0) / 1000000))
  [ $t1 -gt $slowest ] && slowest=$t1
  if [ "$(field "$sa" state)" = connected ]; then outcome=rejoined; break; fi
  if [ "$(field "$sa" connected)" = false ]; then outcome="ended: $(field "$sa" last_stop)"; break; fi
  sleep 0.1
done
echo "  slowest state answer while redialling: ${slowest} ms"
case "$outcome" in
  rejoined) ok "a rejoined the restarted service" ;;
  ended:?*) ok "a's tunnel ended with a message ($outcome)" ;;
  *) [ "$(field "$sa" state)" = reconnecting ] && ok "a keeps redialling the restarted service (pin mismatch)" ||
       fail "after the restart: $sa" ;;
esac
alive a && alive b && ok "both clients alive after the restart" || fail "a client died in the restart"
# Whatever happened, the clients connect to the new service.
api a POST /api/disconnect >/dev/null
api b POST /api/disconnect >/dev/null
connect a && connect b && ok "both connect to the restarted service" || fail "connect after the restart"
ipb=$(field "$(api b GET /api/state)" ip)
can_ping a "$ipb" && ok "traffic through the restarted service" || fail "no ping through the restarted service"

# ---- soak: connect and disconnect over and over ------------------------------
api a POST /api/disconnect >/dev/null
settles a 0 0 >/dev/null 2>&1  # just a moment for the first disconnect to settle
f0=$(fds "${pid[a]}") t0=$(threads "${pid[a]}") r0=$(rss "${pid[a]}")
good=0
for i in $(seq "$cycles"); do
  connect a && wait_state a state connected 20 >/dev/null && good=$((good + 1))
  [ $((i % 10)) = 0 ] && { can_ping a "$ipb" || fail "no ping in soak cycle $i"; }
  api a POST /api/disconnect >/dev/null
done
[ "$good" = "$cycles" ] && ok "$cycles connect/disconnect cycles" || fail "only $good of $cycles cycles connected"
settles a "$f0" "$t0" && ok "a's fds ($f0) and threads ($t0) back after the soak" || fail "a leaks in the soak"
r1=$(rss "${pid[a]}")
echo "  a's RSS: ${r0} KiB -> ${r1} KiB"
[ "$r1" -le $((r0 + 8192)) ] && ok "a's memory back near its start" || fail "a's memory grew by $((r1 - r0)) KiB"
connect a && can_ping a "$ipb" && ok "traffic after the soak" || fail "no traffic after the soak"

echo "$passes passed, $failures failed"
[ $failures = 0 ]
