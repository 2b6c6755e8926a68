# Helpers shared by the namespace scripts: admin knobs of the reference
# service, starting a client and talking to its control API, waiting for a
# state, pinging across the room. begin_run sets S, A, B, tmp and pids; the
# sourcing script sets quorlen, and admin, admin_token and registry before
# the helpers are called.

# The start every namespace script shares: skipped (77) without root, the
# tun device or the tools; three namespace names from PREFIX and the pid, a
# scratch folder, the pass and failure counts, and a trap that ends what was
# started and removes the namespaces.
begin_run() {  # prefix
  if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 77; fi
  if [ ! -e /dev/net/tun ]; then echo "skipped: no /dev/net/tun"; exit 77; fi
  local t
  for t in ip curl ping; do
    command -v $t >/dev/null || { echo "skipped: no $t"; exit 77; }
  done
  id=$1$$
  S=$id-s A=$id-a B=$id-b
  tmp=$(mktemp -d)
  pids=""
  failures=0
  passes=0
  trap end_run EXIT
}

end_run() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  for p in $pids; do wait "$p" 2>/dev/null; done
  for n in $A $B $S; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$tmp"
}

# The service's namespace S bridges A (198.18.0.2) and B (198.18.0.3); it is
# 198.18.0.1 itself.
make_network() {
  ip netns add $S && ip netns add $A && ip netns add $B || { echo "cannot make namespaces"; exit 1; }
  ip -n $S link set lo up
  ip -n $S link add br0 type bridge
  ip -n $S addr add 198.18.0.1/24 dev br0
  ip -n $S link set br0 up
  local n=2 ns
  for ns in $A $B; do
    ip link add v0 netns $ns type veth peer name p$n netns $S
    ip -n $S link set p$n master br0 up
    ip -n $ns addr add 198.18.0.$n/24 dev v0
    ip -n $ns link set v0 up
    ip -n $ns link set lo up
    n=$((n + 1))
  done
}
knob() {  # path: one admin call from the service's namespace
  ip netns exec $S curl -sS --noproxy '*' -m 10 -X POST -H "Authorization: Bearer $admin_token" "$admin$1" >/dev/null
}

# ---- the clients ------------------------------------------------------------
declare -A addr token pid
start_client() {  # name namespace
  local name=$1 ns=$2
  mkdir -p "$tmp/$name"
  ip netns exec $ns env XDG_CONFIG_HOME="$tmp/$name" HOME="$tmp/$name" \
    "$quorlen" -no-browser -registry "$registry" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pid[$name]=$!
  pids="$pids $!"
  for _ in $(seq 100); do grep -q '^Quorlen GUI:' "$tmp/$name.out" && break; sleep 0.05; done
  local line
  line=$(grep '^Quorlen GUI:' "$tmp/$name.out")
  addr[$name]=$(echo "$line" | sed -n 's|.*http://\([^/]*\)/#.*|\1|p')
  token[$name]=$(echo "$line" | sed -n 's|.*#\([0-9a-f]*\)$|\1|p')
  [ -n "${token[$name]}" ] || { echo "client $name did not start"; cat "$tmp/$name.err"; exit 1; }
}
ns_of() { if [ "$1" = a ]; then echo $A; else echo $B; fi; }
api() {  # name method path [body]
  local name=$1
  ip netns exec "$(ns_of "$name")" curl -sS --noproxy '*' -m 40 -X "$2" \
    -H "X-Token: ${token[$name]}" --data "${4-}" "http://${addr[$name]}$3"
}
field() {  # json key: the first string or bare value of that key
  sed -n "s/.*\"$2\":\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p" <<<"$1" | head -1
}
wait_state() {  # name key value seconds
  local s
  for _ in $(seq $(($4 * 10))); do
    s=$(api "$1" GET /api/state)
    [ "$(field "$s" "$2")" = "$3" ] && return 0
    sleep 0.1
  done
  echo "  last state of $1: $s"
  return 1
}
can_ping() {  # from-name to-address
  ip netns exec "$(ns_of "$1")" ping -c 3 -i 0.2 -W 2 -q "$2" >/dev/null 2>&1
}
