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
exec "/usr/bin/$tool" "$@"
