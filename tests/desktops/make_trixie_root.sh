#!/usr/bin/env bash
# make_trixie_root.sh ROOT: makes ROOT a Debian 13 (trixie) root with the portal stacks of
# Plasma 6.3 and GNOME 48, for the tests that run those desktops headless. Reuses a complete root
# (its stamp, written last, names the packages it holds); anything else at ROOT, such as the
# remains of an interrupted run, is removed and made anew. Needs root and debootstrap.
#
# Everything runs in mount and PID namespaces of its own: when this script ends, however it ends
# (ctest's time-out, a kill), debootstrap, apt and every package script end with it, and the
# /proc, /sys and /dev mounts they need vanish with them, so no run leaves any behind.
set -euo pipefail

# Plasma 6.3: the portal frontend 1.20, the KDE backend and the shortcut daemon. GNOME 48: the
# shell (with mutter's remote-desktop interface, through which the tests type), the GNOME backend,
# which draws the "Add Keyboard Shortcuts" dialog itself, and dconf, where GNOME keeps the
# shortcuts it bound. No recommends: a desktop's worth of them would triple the size.
PACKAGES=(
  dbus xvfb xdg-desktop-portal
  xdg-desktop-portal-kde kglobalacceld
  gnome-shell mutter xdg-desktop-portal-gnome dconf-service dconf-gsettings-backend
)
SUITE=trixie
# Bump when the way the root is made changes, so that roots made the old way are made anew.
LAYOUT=1

die() {
  echo "make_trixie_root: $*" >&2
  exit 1
}

[ $# -eq 1 ] || die "usage: make_trixie_root.sh ROOT"
ROOT=$(realpath -m "$1")
STAMP=$ROOT/.corvel-root-complete
WORK=$ROOT.partial
WANTED="layout $LAYOUT; $SUITE; ${PACKAGES[*]}"

# The Debian mirror this machine's apt uses (one-line or deb822 sources), so that the root comes
# from where the machine's own packages come from.
machine_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
          2>/dev/null |
        awk '/^[[:space:]]*deb[[:space:]]/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; break } }
             /^[[:space:]]*URIs:/ { for (i = 2; i <= NF; i++) print $i }' |
        grep -E '/debian/?$' | head -n 1 || true)
  echo "${uri:-http://deb.debian.org/debian}"
}

# Fails rather than remove a tree that still has something mounted in it: `rm` would descend into
# the machine's own /dev or /sys.
remove_tree() {
  local tree=$1
  [ -e "$tree" ] || return 0
  if findmnt -rn -o TARGET | grep -qE "^$(printf '%s' "$tree" | sed 's/[.[\*^$]/\\&/g')(/|$)"; then
    die "$tree has mounts in it; unmount them first"
  fi
  rm -rf --one-file-system "$tree"
}

mount_system_dirs() {
  local tree=$1
  mount -t proc proc "$tree/proc"
  mount --rbind /sys "$tree/sys"
  mount --rbind /dev "$tree/dev"
}

install_stacks() {
  local tree=$1
  # No package may start a service in the root.
  printf '#!/bin/sh\nexit 101\n' >"$tree/usr/sbin/policy-rc.d"
  chmod 755 "$tree/usr/sbin/policy-rc.d"
  mount_system_dirs "$tree"
  chroot "$tree" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  chroot "$tree" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >"$tree.apt.log" ||
    { tail -n 30 "$tree.apt.log" >&2; die "apt-get install failed in the root"; }
  chroot "$tree" apt-get clean
  rm -f "$tree/usr/sbin/policy-rc.d" "$tree.apt.log"
  rm -rf "$tree/var/lib/apt/lists/"*
  # Unmounted before the rename below (the namespace would drop them at the end anyway).
  umount -R -l "$tree/dev" "$tree/sys" "$tree/proc"
}

make_root() {
  local mirror
  mirror=$(machine_mirror)
  echo "make_trixie_root: making $ROOT from $mirror" >&2
  remove_tree "$WORK"
  local started=$SECONDS
  debootstrap --variant=minbase "$SUITE" "$WORK" "$mirror" >"$WORK.debootstrap.log" 2>&1 ||
    { tail -n 30 "$WORK.debootstrap.log" >&2; die "debootstrap failed"; }
  rm -f "$WORK.debootstrap.log"
  echo "make_trixie_root: base system in $((SECONDS - started)) s" >&2
  install_stacks "$WORK"
  remove_tree "$ROOT"
  mv "$WORK" "$ROOT"
  echo "$WANTED" >"$STAMP"
  echo "make_trixie_root: done in $((SECONDS - started)) s" >&2
}

if [ "${CORVEL_TRIXIE_ROOT_NAMESPACE:-}" != "$ROOT" ]; then
  [ "$(id -u)" -eq 0 ] || die "needs root (chroot, mounts)"
  command -v debootstrap >/dev/null || die "needs debootstrap (apt-get install debootstrap)"
  if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$WANTED" ]; then exit 0; fi
  mkdir -p "$(dirname "$ROOT")"
  # One maker at a time for a root; a second waits and then finds it complete.
  exec 9>"$ROOT.lock"
  flock 9
  if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$WANTED" ]; then exit 0; fi
  # The script again, as the first process of a PID namespace: when unshare ends, it is killed,
  # and the namespace's other processes with it.
  CORVEL_TRIXIE_ROOT_NAMESPACE=$ROOT exec unshare --mount --propagation private --pid --fork \
    --kill-child --mount-proc -- "$0" "$@"
fi
make_root
