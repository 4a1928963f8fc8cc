#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and checks it as its users meet it: the program
# started through its link in bin/ (under a private Xvfb and session bus, where its window must
# carry the desktop entry's StartupWMClass), the desktop files as the desktop's validators see
# them, and libquiro as native code builds against it, once through pkg-config and once through
# find_package.
#
#   install_test.sh BUILD_DIR VERSION APP_ID CONSUMER_SOURCE_DIR
set -euo pipefail
build_dir=$1 version=$2 app_id=$3 consumer_dir=$4
major=${version%%.*}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }
# The link's text, which must not be absolute, and where it leads.
check_relative_link() {
  local link=$1 want=$2
  [ -L "$link" ] || { fail "$link is no symbolic link"; return; }
  [[ $(readlink "$link") != /* ]] || fail "$link is absolute: $(readlink "$link")"
  [ "$(readlink -f "$link")" = "$(readlink -f "$want")" ] || fail "$link leads to $(readlink -f "$link"), not $want"
}
unset LD_LIBRARY_PATH

p=$work/prefix
cmake --install "$build_dir" --prefix "$p" >"$work/install.log"

# ---- The program ----
bundle=$p/lib/corvel
check "bundle program" test -x "$bundle/corvel"
check "bundle data" test -d "$bundle/data/flutter_assets"
check_relative_link "$p/bin/corvel" "$bundle/corvel"
check_relative_link "$bundle/lib/libquiro.so" "$p/lib/libquiro.so.$version"
runpath=$(readelf -d "$bundle/corvel" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/lib' ] || fail "corvel's run path is '$runpath'"
# Outputs are kept before grep -q reads them: grep leaving early would kill the writer with
# SIGPIPE, and pipefail would then count a match as a failure.
linked=$(ldd "$bundle/corvel")
if grep -q "not found" <<<"$linked"; then fail "corvel misses libraries: $(grep "not found" <<<"$linked")"; fi
for lib in "$bundle"/lib/*.so; do
  if grep -q 'not found' <<<"$(ldd "$lib")"; then fail "$lib misses libraries"; fi
done

desktop=$p/share/applications/$app_id.desktop
check "desktop entry valid" desktop-file-validate "$desktop"
check "metainfo valid" appstreamcli validate --no-net --no-color "$p/share/metainfo/$app_id.metainfo.xml" >/dev/null
grep -q "<release version=\"$version\"" "$p/share/metainfo/$app_id.metainfo.xml" || fail "metainfo has no release $version"
icon=$p/share/icons/hicolor/scalable/apps/$app_id.svg
grep -q '<svg' "$icon" || fail "no SVG icon at $icon"
[ "$(sed -n 's/^Icon=//p' "$desktop")" = "$app_id" ] || fail "the desktop entry names another icon"
wm_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")

# The installed program's window, found by the class the desktop entry promises.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$work/display")
dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>"$work/dbus.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/bus" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus") NO_AT_BRIDGE=1
"$p/bin/corvel" >"$work/corvel.log" 2>&1 &
corvel_pid=$!
pids+=("$corvel_pid")
found=
for _ in $(seq 300); do
  if grep -q "(\"corvel\" \"$wm_class\")" <<<"$(xwininfo -root -tree 2>/dev/null)"; then found=1; break; fi
  kill -0 "$corvel_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$found" ] || { fail "no window of class $wm_class from the installed corvel"; cat "$work/corvel.log" >&2; }

# ---- libquiro for native code ----
check "library file" test -f "$p/lib/libquiro.so.$version"
soname=$(readelf -d "$p/lib/libquiro.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libquiro.so.$major" ] || fail "SONAME is '$soname'"
check_relative_link "$p/lib/libquiro.so.$major" "$p/lib/libquiro.so.$version"
check_relative_link "$p/lib/libquiro.so" "$p/lib/libquiro.so.$version"
check "public header" test -f "$p/include/quiro.h"
[ ! -e "$p/include/quiro_bridge.h" ] || fail "the bridge's header is installed"
check "quiro-denoise" test -x "$p/bin/quiro-denoise"

# Each consumer must run on the installed library, found without LD_LIBRARY_PATH.
run_consumer() {
  local program=$1
  "$program" || { fail "$program failed"; return; }
  local linked
  linked=$(ldd "$program")
  grep -q "=> $p/lib/libquiro.so.$major " <<<"$linked" || fail "$program does not load $p/lib: $(grep quiro <<<"$linked")"
}

export PKG_CONFIG_PATH=$p/lib/pkgconfig
[ "$(pkg-config --modversion quiro)" = "$version" ] || fail "pkg-config version"
mkdir "$work/pc"
# shellcheck disable=SC2046 # the flags are words
cc -Wall -Wextra -Werror -o "$work/pc/consumer" "$consumer_dir/consumer.c" \
  $(pkg-config --cflags --libs quiro) -lm
run_consumer "$work/pc/consumer"

cmake -S "$consumer_dir" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$p" \
  -DQUIRO_EXPECTED_VERSION="$version" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/cmake.log"
cmake --build "$work/cmake" >>"$work/cmake.log"
run_consumer "$work/cmake/consumer"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "install tree complete"
