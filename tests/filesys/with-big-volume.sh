#!/usr/bin/env bash
# Runs a command with a 20 TiB volume as drive Y: of the Wine prefix: a
# tmpfs of that size (it takes no memory until written) mounted in the
# entry's private mount namespace and linked as the prefix's dosdevices
# entry y:. Its 4 KiB clusters number 5 x 2^30, beyond what 32-bit cluster
# counts hold. The command sees TVX_BIG_VOLUME=Y: and the volume's size in
# bytes in TVX_BIG_VOLUME_BYTES.
#
# Usage: with-big-volume.sh COMMAND [ARGS...]
# Only inside run-test.sh's private namespaces (as root, TVX_NETNS set),
# where the mount goes with the entry; elsewhere it exits with 77, which
# CTest counts as skipped.
set -uo pipefail

me=$(basename "$0")
skip() { echo "$me: SKIPPED: $*" >&2; exit 77; }
die() { echo "$me: $*" >&2; exit 1; }

[ -n "${TVX_NETNS:-}" ] || skip "no private mount namespace for the entry (needs root and unshare)"
[ -n "${TVX_RUN_TEST_DIR:-}" ] && [ -n "${WINEPREFIX:-}" ] || die "run it through run-test.sh --isolate"
[ -d "$WINEPREFIX/dosdevices" ] || die "no dosdevices folder in $WINEPREFIX"
[ ! -e "$WINEPREFIX/dosdevices/y:" ] || die "the prefix has a drive Y: already"

mount_point=$TVX_RUN_TEST_DIR/bigvolume
mkdir -p "$mount_point" || die "cannot make $mount_point"
mount -t tmpfs -o size=20t tmpfs "$mount_point" || skip "cannot mount a 20 TiB tmpfs on $mount_point"
ln -s "$mount_point" "$WINEPREFIX/dosdevices/y:" || die "cannot link y: to $mount_point"

export TVX_BIG_VOLUME=Y:
export TVX_BIG_VOLUME_BYTES=$(( $(stat -f -c '%b * %S' "$mount_point") ))
"$@"
status=$?
rm -f "$WINEPREFIX/dosdevices/y:"
umount "$mount_point" 2>/dev/null
exit $status
