#!/bin/bash
# The Debian packages as a user gets them: build them (scripts/package), check
# them (file names, dependencies, lintian, manual pages, desktop entry),
# install them on this machine, run the client as an ordinary user with the
# packaged capability in a network namespace of its own against the packaged
# reference service, join a room through the control API and see the adapter
# come up; then purge both packages and check that nothing is left behind but
# the user's configuration folder. Root only; skipped when a tool is missing
# or the packages are already installed here (they are not ours to remove).
# Addresses: loopback in the namespace, room addresses from 198.19.0.0/16.
set -u
src=${1:?source directory}
build=${2:-$src/build/package}

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
[ -e /dev/net/tun ] || skip "no /dev/net/tun"
for t in cmake ninja cpack dpkg dpkg-deb dpkg-shlibdeps dpkg-buildflags lintian desktop-file-validate man \
  getcap setcap ip curl setpriv useradd userdel flock mknod readelf gzip; do
  command -v $t >/dev/null || skip "no $t (scripts/install-deps installs it)"
done

# One run at a time: the run installs packages and adds a user.
exec 9>/run/lock/quorlen-package-test.lock
flock -w 900 9 || { echo "another package test holds the lock"; exit 1; }

for p in quorlen quorlen-refservice; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
    skip "package $p is already on this machine; it is not this test's to remove"
  fi
done

tmp=$(mktemp -d)
chmod 711 "$tmp"
ns=qlpkg$$
user=quorlentest$$
installed=0
user_made=0
pids=""
failures=0
passes=0

cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  for p in $pids; do wait "$p" 2>/dev/null; done
  ip netns del $ns 2>/dev/null
  if [ $installed = 1 ]; then dpkg --purge quorlen quorlen-refservice >/dev/null 2>&1; fi
  if [ $user_made = 1 ]; then
    userdel "$user" 2>/dev/null
    getent group "$user" >/dev/null && groupdel "$user" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

ok() { passes=$((passes + 1)); echo "ok: $*"; }
fail() { failures=$((failures + 1)); echo "FAIL: $*"; }
finish() { echo "$passes passed, $failures failed"; [ $failures = 0 ]; exit; }
# dpkg refuses at once while another dpkg or apt runs: wait a bounded time.
dpkg_locked() {
  local out
  for _ in $(seq 120); do
    out=$(dpkg "$@" 2>&1) && { printf '%s\n' "$out"; return 0; }
    grep -q 'lock' <<<"$out" || { printf '%s\n' "$out"; return 1; }
    sleep 1
  done
  printf '%s\n' "$out"
  return 1
}

# ---- build --------------------------------------------------------------------
echo "building the packages (scripts/package $build)"
if ! JOBS=2 "$src/scripts/package" "$build" >"$tmp/package.log" 2>&1; then
  tail -30 "$tmp/package.log"
  echo "scripts/package failed"
  exit 1
fi
version=$(sed -n 's/^project(quorlen VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
client_deb=$build/quorlen_${version}_${arch}.deb
ref_deb=$build/quorlen-refservice_${version}_${arch}.deb
[ -f "$client_deb" ] && [ -f "$ref_deb" ] && ok "packages named after the project version: $(basename "$client_deb") $(basename "$ref_deb")" ||
  { fail "expected $client_deb and $ref_deb; made: $(tail -3 "$tmp/package.log")"; finish; }

# ---- what the packages hold ------------------------------------------------------
for deb in "$client_deb" "$ref_deb"; do
  f() { dpkg-deb -f "$deb" "$1"; }
  name=$(f Package)
  [ "$(f Version)" = "$version" ] && [ "$(f Maintainer)" = "Quorlen developers <dev@quorlen.invalid>" ] &&
    ok "$name: version $version, maintainer" || fail "$name control: $(dpkg-deb -f "$deb")"
  # Depends must name the package of every shared library the program links.
  dpkg-deb -x "$deb" "$tmp/root-$name"
  prog=$tmp/root-$name/usr/bin/$name
  depends=$(f Depends)
  missing=""
  for so in $(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    lib=$(ldconfig -p | awk -v so="$so" '$1 == so && /x86-64|AArch64|64bit/ { print $NF; exit }')
    [ -n "$lib" ] || lib=$(ldconfig -p | awk -v so="$so" '$1 == so { print $NF; exit }')
    owner=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | head -1 | cut -d: -f1)
    [ -z "$owner" ] && owner=$(dpkg -S "$lib" 2>/dev/null | head -1 | cut -d: -f1)
    sed 's/ ([^)]*)//g; s/, */\n/g' <<<"$depends" | grep -qxF "$owner" || missing="$missing $so($owner)"
  done
  [ -z "$missing" ] && ok "$name: Depends covers every linked library: $depends" || fail "$name Depends lacks$missing: $depends"
done
grep -q 'libcap2-bin' <<<"$(dpkg-deb -f "$client_deb" Depends)" && [ "$(dpkg-deb -f "$client_deb" Recommends)" = xdg-utils ] &&
  ok "quorlen depends on libcap2-bin and recommends xdg-utils" || fail "quorlen relations: $(dpkg-deb -f "$client_deb")"
! grep -q 'libcurl' <<<"$(dpkg-deb -f "$ref_deb" Depends)" && ok "quorlen-refservice does not pull in libcurl" ||
  fail "refservice Depends: $(dpkg-deb -f "$ref_deb" Depends)"

list() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort | tr '\n' ' '; }
want="/usr/bin/quorlen /usr/share/applications/quorlen.desktop /usr/share/doc/quorlen/changelog.gz \
/usr/share/doc/quorlen/copyright /usr/share/icons/hicolor/scalable/apps/quorlen.svg /usr/share/man/man1/quorlen.1.gz "
[ "$(list "$client_deb")" = "$want" ] && ok "quorlen holds the program, its page, desktop entry, icon and docs" ||
  fail "quorlen holds: $(list "$client_deb")"
want="/usr/bin/quorlen-refservice /usr/share/doc/quorlen-refservice/changelog.gz \
/usr/share/doc/quorlen-refservice/copyright /usr/share/man/man1/quorlen-refservice.1.gz "
[ "$(list "$ref_deb")" = "$want" ] && ok "quorlen-refservice holds the program, its page and docs" ||
  fail "quorlen-refservice holds: $(list "$ref_deb")"

# `cmake --install` puts the same files in place as the two packages together.
if DESTDIR=$tmp/staged cmake --install "$build" --prefix /usr >/dev/null 2>&1; then
  staged=$(cd "$tmp/staged" && find . -type f | sed 's/^\.//' | sort | tr '\n' ' ')
  both=$( (list "$client_deb"; list "$ref_deb") | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')
  [ "$staged" = "$both" ] && ok "cmake --install installs what the packages hold" || fail "cmake --install: $staged"
else
  fail "cmake --install failed"
fi

# ---- lintian, manual pages, desktop entry ------------------------------------------
if lintian --fail-on error -I --pedantic "$client_deb" "$ref_deb" >"$tmp/lintian.out" 2>&1; then
  ok "lintian: no errors"
else
  fail "lintian errors"
fi
sed -n '/^[EWI]:/p' "$tmp/lintian.out" | sed 's/^/  lintian: /'

for page in quorlen-refservice/usr/share/man/man1/quorlen-refservice.1.gz quorlen/usr/share/man/man1/quorlen.1.gz; do
  gz=$tmp/root-$page
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$gz" 2>&1 >/dev/null)
  gzip -t "$gz" && [ -z "$warnings" ] && ok "$(basename "$gz") renders without warnings" || fail "$(basename "$gz"): $warnings"
done
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$tmp/root-quorlen/usr/share/man/man1/quorlen.1.gz" 2>/dev/null | col -b)
missing=""
for s in "-listen address" "-registry url" "-no-browser" "EXIT STATUS" "Quorlen GUI: http://127.0.0.1:port/#token" \
  "~/.config/quorlen/config.json" '$XDG_CONFIG_HOME/quorlen/config.json' "sudo setcap cap_net_admin+ep /usr/bin/quorlen"; do
  grep -qF -- "$s" <<<"$text" || missing="$missing [$s]"
done
[ -z "$missing" ] && ok "quorlen(1) tells the flags, page address, files, exit statuses and the setcap command" ||
  fail "quorlen(1) lacks$missing"

desktop=$tmp/root-quorlen/usr/share/applications/quorlen.desktop
out=$(desktop-file-validate "$desktop" 2>&1)
st=$?
[ $st = 0 ] && ! grep -q 'error:' <<<"$out" && ok "desktop-file-validate passes${out:+ (${out#*: })}" || fail "desktop entry: $out"
grep -qx 'Exec=quorlen' "$desktop" && grep -qx 'Categories=Network;Game;' "$desktop" && grep -qx 'Terminal=false' "$desktop" &&
  ok "desktop entry starts quorlen, not in a terminal" || fail "desktop entry: $(cat "$desktop")"

# The maintainer script's fallback when setcap cannot work: a hint, and success.
dpkg-deb -e "$client_deb" "$tmp/control"
mkdir -p "$tmp/failbin"
printf '#!/bin/sh\necho "setcap: no xattrs here" >&2\nexit 1\n' >"$tmp/failbin/setcap"
chmod 755 "$tmp/failbin/setcap"
out=$(PATH=$tmp/failbin:/usr/bin:/bin sh "$tmp/control/postinst" configure 2>&1)
st=$?
[ $st = 0 ] && grep -qF 'sudo setcap cap_net_admin+ep /usr/bin/quorlen' <<<"$out" &&
  ok "postinst goes on with a hint when setcap fails" || fail "postinst with a failing setcap: status $st: $out"

# ---- install ---------------------------------------------------------------------------
# Which of the packaged paths exist before: shared folders such as /usr/bin stay.
for deb in "$client_deb" "$ref_deb"; do
  dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); sub(/\/$/, "", $6); print $6 }'
done | sort -u >"$tmp/paths"
while read -r p; do [ -e "$p" ] && echo "$p"; done <"$tmp/paths" >"$tmp/existed"
touch "$tmp/marker"
sleep 1  # file times have a granularity: new files must be newer than the marker

installed=1
if out=$(dpkg_locked -i "$client_deb" "$ref_deb"); then
  ok "dpkg -i installs both packages"
else
  fail "dpkg -i: $out"
  finish
fi
caps=$(getcap /usr/bin/quorlen)
[ "${caps#* }" = "cap_net_admin=ep" ] && ok "postinst granted: $caps" || fail "getcap after install: '$caps'"
if out=$(dpkg_locked -i "$client_deb"); then
  caps=$(getcap /usr/bin/quorlen)
  [ "${caps#* }" = "cap_net_admin=ep" ] && ok "capability still there after reinstalling (upgrade path)" || fail "getcap after reinstall: '$caps'"
else
  fail "reinstall: $out"
fi
# A second link to the program must not keep the capability once the package is gone.
hardlink=""
if [ "$(stat -c %d /usr/bin/quorlen)" = "$(stat -c %d "$tmp")" ] && ln /usr/bin/quorlen "$tmp/hardlink" 2>/dev/null; then
  hardlink=$tmp/hardlink
fi

# ---- an ordinary user in a network namespace ----------------------------------------------
home=$tmp/home
useradd -M -d "$home" -s /usr/sbin/nologin -U "$user" || { fail "useradd"; finish; }
user_made=1
mkdir -p "$home" && chown "$user:$user" "$home" && chmod 700 "$home"
uid=$(id -u "$user")
gid=$(id -g "$user")
as_user() { setpriv --reuid="$uid" --regid="$gid" --init-groups --inh-caps=-all --reset-env "$@"; }

ip netns add $ns || { fail "ip netns add"; finish; }
ip -n $ns link set lo up

ip netns exec $ns setpriv --reuid="$uid" --regid="$gid" --init-groups --inh-caps=-all --reset-env \
  /usr/bin/quorlen-refservice --room main.ABCDE-FGHIJ --print-ports >"$tmp/ref.out" 2>"$tmp/ref.err" &
pids="$pids $!"
for _ in $(seq 100); do grep -q '^ready' "$tmp/ref.out" && break; sleep 0.1; done
registry=$(sed -n 's/^registry \(http[^ ]*\).*/\1/p' "$tmp/ref.out")
[ -n "$registry" ] && ok "packaged quorlen-refservice runs as $user: $registry" ||
  { fail "reference service did not start: $(cat "$tmp/ref.out" "$tmp/ref.err")"; finish; }

# A desktop's udev gives /dev/net/tun mode 0666; where this machine's is
# narrower, the client's mount namespace gets a node with the usual mode.
tun_setup=":"
if [ "$(stat -c %a /dev/net/tun)" != 666 ]; then
  tun_setup="mount -t tmpfs -o mode=0755 tmpfs /dev/net && mknod -m 0666 /dev/net/tun c 10 200"
fi

declare -A addr token pid
start_client() {  # name program [flags...]: as the user, in the namespace
  local name=$1
  shift
  ip netns exec $ns sh -c "$tun_setup && exec \"\$@\"" sh \
    setpriv --reuid="$uid" --regid="$gid" --init-groups --inh-caps=-all --reset-env \
    env PATH="$tmp/bin:/usr/bin:/bin" "$@" -registry "$registry" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pid[$name]=$!
  pids="$pids $!"
  for _ in $(seq 100); do grep -q '^Quorlen GUI:' "$tmp/$name.out" && break; sleep 0.05; done
  local line
  line=$(grep '^Quorlen GUI:' "$tmp/$name.out")
  addr[$name]=$(sed -n 's|.*http://\([^/]*\)/#.*|\1|p' <<<"$line")
  token[$name]=$(sed -n 's|.*#\([0-9a-f]*\)$|\1|p' <<<"$line")
  [ -n "${token[$name]}" ]
}
api() {  # name method path [body]
  ip netns exec $ns curl -sS --noproxy '*' -m 40 -X "$2" -H "X-Token: ${token[$1]}" --data "${4-}" "http://${addr[$1]}$3"
}
field() {  # json key: the first string or bare value of that key
  sed -n "s/.*\"$2\":\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p" <<<"$1" | head -1
}
status_caps() {  # pid: Uid and capability lines of a process
  grep -E '^(Uid|CapInh|CapPrm|CapEff|CapAmb):' "/proc/$1/status" | tr -s '\t' ' ' | tr '\n' ';'
}
stop_client() {  # name: SIGTERM, then its exit status
  local p=${pid[$1]} st
  kill -TERM "$p"
  for _ in $(seq 200); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  wait "$p"
  st=$?
  pids=$(tr ' ' '\n' <<<"$pids" | grep -vx "$p" | tr '\n' ' ')  # its number is free again
  return $st
}

if start_client main /usr/bin/quorlen -no-browser; then
  ok "quorlen starts as $user: $(cat "$tmp/main.out")"
  st=$(status_caps "${pid[main]}")
  # CAP_NET_ADMIN is bit 12: effective and permitted from the file, nothing inheritable or ambient.
  grep -q "Uid: $uid $uid $uid $uid;" <<<"$st" && grep -q 'CapEff: 0000000000001000;' <<<"$st" &&
    grep -q 'CapPrm: 0000000000001000;' <<<"$st" && grep -q 'CapInh: 0000000000000000;' <<<"$st" &&
    grep -q 'CapAmb: 0000000000000000;' <<<"$st" &&
    ok "it runs as uid $uid with CAP_NET_ADMIN alone" || fail "process credentials: $st"

  s=$(api main GET /api/state)
  [ "$(field "$s" connected)" = false ] && ok "GET /api/state with the console token" || fail "state: $s"
  r=$(api main POST /api/connect '{"code":"main.ABCDE-FGHIJ"}')
  [ "$r" = '{"ok":true}' ] && ok "POST /api/connect joins main.ABCDE-FGHIJ" || fail "connect: $r"
  s=$(api main GET /api/state)
  ip=$(field "$s" ip)
  dev=$(field "$s" device)
  [ "$dev" = quorl0 ] && [ -n "$ip" ] && ip -n $ns addr show dev quorl0 | grep -q "inet $ip/" &&
    ok "quorl0 is up with the granted address $ip" || fail "adapter: state $s; $(ip -n $ns addr show 2>&1)"
  ip -n $ns link show dev quorl0 | grep -q '[<,]UP[,>]' && ok "quorl0 is up" || fail "quorl0 not up"

  cfgdir=$home/.config/quorlen
  [ "$(stat -c '%U %a' "$cfgdir" 2>/dev/null)" = "$user 700" ] &&
    [ "$(stat -c '%U %a' "$cfgdir/config.json" 2>/dev/null)" = "$user 600" ] &&
    grep -qF "\"registry\": \"$registry\"" "$cfgdir/config.json" &&
    ok "configuration in $user's own folder ($cfgdir), private to $user" ||
    fail "configuration: $(ls -la "$cfgdir" 2>&1) $(cat "$cfgdir/config.json" 2>&1)"

  stop_client main
  st=$?
  [ $st = 0 ] && ok "SIGTERM: exit status 0" || fail "exit status $st: $(cat "$tmp/main.err")"
  ! ip -n $ns link show quorl0 >/dev/null 2>&1 && ok "adapter gone with the client" || fail "quorl0 still there"
else
  fail "quorlen did not start as $user: $(cat "$tmp/main.out" "$tmp/main.err")"
fi

# The browser: xdg-open runs as the user, with no capability left.
mkdir -p "$tmp/bin" "$tmp/browser"
chown "$user:$user" "$tmp/browser"
cat >"$tmp/bin/xdg-open" <<EOF
#!/bin/sh
{ echo "url \$1"; echo "uid \$(id -u)"; echo "home \$HOME"; grep -E '^Cap(Inh|Prm|Eff|Amb):' /proc/self/status; } >"$tmp/browser/seen.tmp"
mv "$tmp/browser/seen.tmp" "$tmp/browser/seen"
EOF
chmod 755 "$tmp/bin/xdg-open"
if start_client browser /usr/bin/quorlen; then
  for _ in $(seq 100); do [ -f "$tmp/browser/seen" ] && break; sleep 0.05; done
  seen=$(tr -s '\t' ' ' <"$tmp/browser/seen" 2>/dev/null | tr '\n' ';')
  page=$(sed -n 's/^Quorlen GUI: //p' "$tmp/browser.out")
  grep -qF "url $page;" <<<"$seen" && grep -q "uid $uid;" <<<"$seen" && grep -q "home $home;" <<<"$seen" &&
    [ "$(grep -o 'Cap[A-Za-z]*: 0000000000000000' <<<"$seen" | wc -l)" = 4 ] &&
    ok "xdg-open got the page as $user, with no capability" || fail "browser launch: '$seen'"
  stop_client browser >/dev/null || fail "browser run: exit status $?"
else
  fail "quorlen (browser run) did not start: $(cat "$tmp/browser.out" "$tmp/browser.err")"
fi

# Without the capability (a copy of the program keeps no file capability),
# a connection fails with an error about the adapter and the client stays up.
cp /usr/bin/quorlen "$tmp/quorlen-nocap"
if start_client nocap "$tmp/quorlen-nocap" -no-browser; then
  r=$(api nocap POST /api/connect '{"code":"main.ABCDE-FGHIJ"}')
  case "$r" in
    *'"error":"cannot create a virtual adapter'*|*CAP_NET_ADMIN*) ok "without the capability: $r" ;;
    *) fail "connect without the capability: $r" ;;
  esac
  stop_client nocap >/dev/null || fail "no-capability run: exit status $?"
else
  fail "quorlen (no capability) did not start: $(cat "$tmp/nocap.out" "$tmp/nocap.err")"
fi

# ---- purge ---------------------------------------------------------------------------------
dpkg -L quorlen quorlen-refservice | sort -u >"$tmp/listed"
if out=$(dpkg_locked --purge quorlen quorlen-refservice); then
  installed=0
  ok "dpkg --purge removes both packages"
else
  fail "purge: $out"
fi
for p in quorlen quorlen-refservice; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed' && fail "$p still known to dpkg"
done
left=""
while read -r p; do
  [ "$p" = /. ] || [ ! -e "$p" ] && continue
  if [ -d "$p" ] && grep -qxF "$p" "$tmp/existed"; then continue; fi
  left="$left $p"
done <"$tmp/listed"
[ -z "$left" ] && ok "every path of dpkg -L is gone (bar folders that were there before)" || fail "left behind:$left"
strays=$(find /usr /etc /var /opt /root /srv -xdev \( -path /var/tmp -o -path /run \) -prune -o \
  -newer "$tmp/marker" -name '*quorlen*' -print 2>/dev/null)
[ -z "$strays" ] && ok "no other file named after quorlen appeared outside the user's folder" || fail "stray files: $strays"
[ -f "$home/.config/quorlen/config.json" ] && ok "the user's configuration stays" || fail "user configuration gone"
if [ -n "$hardlink" ]; then
  [ -z "$(getcap "$hardlink")" ] && ok "a second link to the program lost the capability on removal" ||
    fail "hard link kept: $(getcap "$hardlink")"
fi

finish
