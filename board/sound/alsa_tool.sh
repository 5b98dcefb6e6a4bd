#!/bin/sh
# aplay / arecord stand-in of the simulated board: ALSA's own tool, on the
# board's sound card only (the board's ALSA configuration replaces the
# host's, so nothing reaches the host's sound devices).
set -u
root=${BOARD_ROOT:?BOARD_ROOT is not set}
tool=$(basename "$0")
echo "$tool $*" >> "$root/log/standins.log"
case "$tool" in
    aplay|arecord) ;;
    *) echo "$tool: not a sound tool" >&2; exit 1 ;;
esac
ALSA_CONFIG_PATH="$root/etc/asound.conf"
export ALSA_CONFIG_PATH
# The device's programs name the device's files ("/tmp/test.pcm"): on the
# simulated board they are the board's, under its root. A path under the
# root already, an option and a relative path stay as they are.
n=$#
while [ "$n" -gt 0 ]; do
    a=$1
    shift
    case "$a" in
        "$root"/*) ;;
        /*) a="$root$a" ;;
    esac
    set -- "$@" "$a"
    n=$((n - 1))
done
exec "/usr/bin/$tool" "$@"
