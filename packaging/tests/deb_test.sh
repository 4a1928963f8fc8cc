#!/usr/bin/env bash
# Makes the Debian packages of the build tree with cpack and checks them: each holds its own files
# and together they hold every installed file once; their Depends come from dpkg-shlibdeps (the
# program names GTK and PulseAudio, the library only the C and C++ run time) plus the library
# package, which the Dart side opens at run time.
#
#   deb_test.sh BUILD_DIR VERSION APP_ID
set -euo pipefail
build_dir=$1 version=$2 app_id=$3
major=${version%%.*}
lib_package=libquiro$major

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }

deb() { echo "$work/out/${1}_${version}_$(dpkg --print-architecture).deb"; }
# The package's files and links, one absolute path a line, directories left out.
contents() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ { print substr($6, 2) }' | sort; }
# Kept in a variable before grep -q reads it, so that no writer dies of SIGPIPE under pipefail.
depends() { dpkg-deb -f "$(deb "$1")" Depends | tr ',' '\n' | sed 's/^ *//'; }

expect_files() {
  local package=$1; shift
  local path
  for path in "$@"; do grep -qx "$path" "$work/$package.files" || fail "$package lacks $path"; done
}
expect_depends() {
  local package=$1; shift
  local want
  local deps
  deps=$(depends "$package")
  for want in "$@"; do grep -Eqx "$want" <<<"$deps" || fail "$package: no Depends '$want' in: $(paste -sd, <<<"$deps")"; done
}
refuse_depends() {
  local package=$1 pattern=$2
  if grep -Eq "$pattern" <<<"$(depends "$package")"; then fail "$package depends on $pattern"; fi
}

packages=(corvel "$lib_package" libquiro-dev quiro-tools)
for package in "${packages[@]}"; do
  [ -f "$(deb "$package")" ] || { fail "no package $package: $(ls "$work/out")"; continue; }
  [ "$(dpkg-deb -f "$(deb "$package")" Package)" = "$package" ] || fail "$(deb "$package") names another package"
  contents "$package" >"$work/$package.files"
done
[ "$failures" -eq 0 ] || exit 1

expect_files corvel /usr/bin/corvel /usr/lib/corvel/corvel /usr/lib/corvel/lib/libflutter_linux_gtk.so \
  /usr/lib/corvel/lib/libquiro.so /usr/share/applications/$app_id.desktop \
  /usr/share/icons/hicolor/scalable/apps/$app_id.svg /usr/share/metainfo/$app_id.metainfo.xml
expect_files "$lib_package" "/usr/lib/libquiro.so.$version" "/usr/lib/libquiro.so.$major"
expect_files libquiro-dev /usr/lib/libquiro.so /usr/include/quiro.h /usr/lib/pkgconfig/quiro.pc \
  /usr/lib/cmake/quiro/quiroConfig.cmake /usr/lib/cmake/quiro/quiroConfigVersion.cmake
expect_files quiro-tools /usr/bin/quiro-denoise
[ "$(wc -l <"$work/$lib_package.files")" -eq 2 ] || fail "$lib_package holds more than the library: $(cat "$work/$lib_package.files")"

# Every installed file is in exactly one package.
DESTDIR=$work/root cmake --install "$build_dir" --prefix /usr >/dev/null
(cd "$work/root" && find . ! -type d | sed 's/^\.//' | sort) >"$work/installed"
sort "$work"/*.files >"$work/packaged"
[ -z "$(sort "$work/packaged" | uniq -d)" ] || fail "in two packages: $(uniq -d "$work/packaged")"
diff "$work/installed" <(uniq "$work/packaged") >"$work/diff" || fail "installed files and packaged files differ: $(cat "$work/diff")"

# The link's target inside the package tree.
dpkg-deb -c "$(deb corvel)" >"$work/corvel.list"
grep -q ' ./usr/bin/corvel -> \.\./lib/corvel/corvel$' "$work/corvel.list" || fail "corvel's link in bin"
dpkg-deb --fsys-tarfile "$(deb libquiro-dev)" | tar -xO ./usr/lib/pkgconfig/quiro.pc >"$work/quiro.pc"
grep -q "^Libs: -L\${libdir} -lquiro$" "$work/quiro.pc" || fail "quiro.pc of the package carries a run path"

expect_depends corvel "$lib_package \(= $version\)" 'libgtk-3-0 \(>= .*\)' 'libpulse0 \(>= .*\)' \
  'libjson-glib-1\.0-0 \(>= .*\)' 'libc6 \(>= .*\)'
[ "$(dpkg-deb -f "$(deb corvel)" Recommends)" = fonts-dejavu-core ] || fail "corvel recommends no font"
expect_depends "$lib_package" 'libc6 \(>= .*\)' 'libstdc\+\+6 \(>= .*\)'
refuse_depends "$lib_package" 'gtk|glib|pulse|rnnoise'
expect_depends libquiro-dev "$lib_package \(= $version\)"
expect_depends quiro-tools 'libsndfile1 \(>= .*\)'
refuse_depends quiro-tools 'gtk'

# Packages built against the library depend on it through its shlibs file.
dpkg-deb --ctrl-tarfile "$(deb "$lib_package")" | tar -xO ./shlibs >"$work/shlibs" 2>/dev/null || true
grep -qx "libquiro $major $lib_package (>= $version)" "$work/shlibs" || fail "$lib_package's shlibs: $(cat "$work/shlibs")"

# The library's preinst refuses a processor without AVX2 and FMA (corvel and quiro-tools depend
# on the library, so they cannot go on such a machine either). It is run here on fake cpuinfo
# files, one flags line per processor.
dpkg-deb --ctrl-tarfile "$(deb "$lib_package")" >"$work/control.tar"
tar -tvf "$work/control.tar" ./preinst | grep -q '^-rwxr-xr-x' || fail "$lib_package has no executable preinst"
tar -xOf "$work/control.tar" ./preinst >"$work/preinst"
fake_cpuinfo() {
  local flag_line
  : >"$work/cpuinfo"
  for flag_line in "$@"; do printf 'processor\t: 0\nflags\t\t: %s\nbogomips\t: 4000.00\n\n' "$flag_line" >>"$work/cpuinfo"; done
}
# run_preinst ACTION EXPECTED_STATUS FLAGS_LINE...
run_preinst() {
  local action=$1 expected=$2 status=0; shift 2
  fake_cpuinfo "$@"
  QUIRO_PREINST_CPUINFO=$work/cpuinfo DPKG_MAINTSCRIPT_PACKAGE=$lib_package \
    sh "$work/preinst" "$action" >"$work/preinst.out" 2>&1 || status=$?
  [ "$status" -eq "$expected" ] || fail "preinst $action with flags '$*': status $status, not $expected: $(cat "$work/preinst.out")"
  if [ "$expected" -ne 0 ]; then
    grep -q "^$lib_package needs a processor with AVX2 and FMA" "$work/preinst.out" || fail "preinst refused without saying why: $(cat "$work/preinst.out")"
  fi
}
both='fpu sse2 avx fma bmi2 avx2 avx512f'
run_preinst install 0 "$both" "$both"
run_preinst upgrade 0 "$both"
run_preinst install 1 'fpu sse2 avx'
run_preinst install 1 'fpu sse2 avx avx2'
run_preinst install 1 'fpu sse2 fma avx512f'
run_preinst install 1 "$both" 'fpu sse2 avx'
run_preinst install 1 'fpu sse2 avx2x fmax'
run_preinst install 1
run_preinst abort-upgrade 0 'fpu sse2'

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "packages complete: ${packages[*]}"
