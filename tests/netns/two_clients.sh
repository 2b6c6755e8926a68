#!/bin/bash
# Two clients in namespaces of their own join one room on the reference
# service (in a third namespace) through the control API and ping each other
# over their adapters; then the link is dropped, UDP refused, the session
# forgotten and the room ended, and each time the clients do what a player
# expects. Addresses: underlay 198.18.0.0/24, room addresses from the service.
set -u
build=${1:?build directory}
quorlen=$build/src/quorlen
ref=$build/refservice/quorlen-refservice

. "$(dirname "$0")/lib.sh"
begin_run qe

ok() { passes=$((passes + 1)); echo "ok: $*"; }
fail() { failures=$((failures + 1)); echo "FAIL: $*"; }

# ---- the network ------------------------------------------------------------
make_network

# ---- the reference service --------------------------------------------------
admin_token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
ip netns exec $S "$ref" --listen-host 198.18.0.1 --admin-token "$admin_token" \
  --room main.ABCDE-FGHIJ:8 --print-ports >"$tmp/ref.out" 2>"$tmp/ref.err" &
pids="$pids $!"
for _ in $(seq 100); do grep -q '^ready' "$tmp/ref.out" && break; sleep 0.1; done
registry=$(sed -n 's/^registry \(http[^ ]*\).*/\1/p' "$tmp/ref.out")
admin=$(sed -n 's/^admin \(http[^ ]*\).*/\1/p' "$tmp/ref.out")
[ -n "$registry" ] && [ -n "$admin" ] || { echo "reference service did not start:"; cat "$tmp/ref.out" "$tmp/ref.err"; exit 1; }


start_client a $A
start_client b $B

r=$(api a POST /api/connect '{"code":"main.ABCDE-FGHIJ","nickname":"آرش"}')
[ "$r" = '{"ok":true}' ] && ok "a connects" || fail "a connect: $r"
r=$(api b POST /api/connect '{"code":"  main.ABCDE-FGHIJ ","nickname":""}')
[ "$r" = '{"ok":true}' ] && ok "b connects" || fail "b connect: $r"

sa=$(api a GET /api/state)
sb=$(api b GET /api/state)
ipa=$(field "$sa" ip)
ipb=$(field "$sb" ip)
[ "$(field "$sa" transport)" = dtls ] && [ "$(field "$sa" mode)" = tap ] && [ "$(field "$sa" state)" = connected ] &&
  ok "a is connected over dtls on a tap adapter" || fail "a state: $sa"
ip -n $A addr show dev "$(field "$sa" device)" | grep -q "inet $ipa/" && ok "a's adapter has $ipa" || fail "a adapter address"
can_ping a "$ipb" && ok "a pings b ($ipb)" || fail "a cannot ping b"
can_ping b "$ipa" && ok "b pings a ($ipa)" || fail "b cannot ping a"
m=$(api a GET /api/members)
grep -q '"nick":"player"' <<<"$m" && grep -q '"nick":"آرش"' <<<"$m" && ok "members list both" || fail "members: $m"
sa=$(api a GET /api/state)
[ "$(field "$sa" rx)" -gt 0 ] && [ "$(field "$sa" tx)" -gt 0 ] && ok "counters move" || fail "counters: $sa"

# Dropped links come back by themselves.
knob /admin/silent?on=true
knob /admin/drop-links
wait_state a state reconnecting 10 && ok "a shows reconnecting" || fail "a never showed reconnecting"
api a GET /api/state | grep -q '"transport":"-"' && ok "no transport while reconnecting" || true
knob /admin/silent?on=false
wait_state a state connected 40 && wait_state b state connected 40 && ok "both reconnect" || fail "no reconnect"
can_ping a "$ipb" && ok "ping works after the drop" || fail "no ping after the drop"

# UDP refused: the next dial falls back to TLS.
knob /admin/udp?mode=refuse
knob /admin/drop-links
wait_state a transport tls 40 && wait_state b transport tls 40 && ok "fallback to tls" || fail "no tls fallback"
can_ping a "$ipb" && ok "ping works over tls" || fail "no ping over tls"
knob /admin/udp?mode=open

# A forgotten session is joined again.
knob /admin/forget-sessions
knob /admin/drop-links
sleep 0.5
wait_state a state connected 40 && wait_state b state connected 40 && ok "rejoined after the session was forgotten" || fail "no rejoin"
can_ping a "$(field "$(api b GET /api/state)" ip)" && ok "ping works after the rejoin" || fail "no ping after the rejoin"

# SIGTERM ends b cleanly and leaves the room.
kill -TERM "${pid[b]}"
st=0
for _ in $(seq 100); do kill -0 "${pid[b]}" 2>/dev/null || break; sleep 0.1; done
wait "${pid[b]}"; st=$?
[ "$st" = 0 ] && ok "b exits 0 on SIGTERM" || fail "b exit status $st"
m=$(api a GET /api/members)
! grep -q '"nick":"player"' <<<"$m" && ok "b left the room" || fail "b still a member: $m"

# A user disconnect leaves no stop message and removes the adapter.
dev=$(field "$(api a GET /api/state)" device)
r=$(api a POST /api/disconnect)
sa=$(api a GET /api/state)
[ "$r" = '{"ok":true}' ] && [ "$(field "$sa" connected)" = false ] && [ "$(field "$sa" last_stop)" = "" ] &&
  ok "disconnect leaves last_stop empty" || fail "after disconnect: $sa"
! ip -n $A link show "$dev" >/dev/null 2>&1 && ok "adapter gone after disconnect" || fail "adapter $dev still there"

# An ended room ends the tunnel with the service's message.
r=$(api a POST /api/connect '{"code":"main.ABCDE-FGHIJ","nickname":"a"}')
[ "$r" = '{"ok":true}' ] || fail "reconnect a: $r"
knob /admin/end-room?code=main.ABCDE-FGHIJ
knob /admin/forget-sessions
knob /admin/drop-links
for _ in $(seq 200); do
  sa=$(api a GET /api/state)
  [ "$(field "$sa" connected)" = false ] && break
  sleep 0.1
done
case "$(field "$sa" last_stop)" in
  "room ended: "*) ok "ended room: $(field "$sa" last_stop)" ;;
  *) fail "after the room ended: $sa" ;;
esac

echo "$passes passed, $failures failed"
[ $failures = 0 ]
