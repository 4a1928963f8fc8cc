#!/bin/sh
# run_in_root.sh ROOT PROGRAM [ARGS...]: runs PROGRAM in ROOT with the machine's /proc, /sys and
# /dev mounted there, as the desktops' daemons need them. Started through
# `unshare --mount --propagation private`, so the mounts belong to the program's own mount
# namespace and go with it, however it ends. Every step execs: the program keeps the pid it was
# started with, and so the signals and the parent-death signal meant for it.
set -e
root=$1
shift
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
exec chroot "$root" "$@"
