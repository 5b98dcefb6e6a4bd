#!/bin/sh
# amixer stand-in of the simulated board. Keeps the controls that the
# programs set in $BOARD_ROOT/var/sound/controls, one "<name>\t<value>" a
# line, the file that the board's ALSA control plugin reads too.
#   amixer [-q] [-c N] cset numid=N VALUE | cset name=NAME VALUE
#   amixer [-q] [-c N] sset NAME VALUE
#   amixer [-q] [-c N] cget numid=N | sget NAME
set -u
root=${BOARD_ROOT:?BOARD_ROOT is not set}
controls="$root/var/sound/controls"
echo "amixer $*" >> "$root/log/standins.log"
quiet=0
while [ $# -gt 0 ]; do
    case "$1" in
        -q|--quiet) quiet=1; shift ;;
        -c|-D|--card|--device) shift 2 ;;
        -*) shift ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "amixer: no command" >&2; exit 1; }
cmd=$1; shift
[ $# -ge 1 ] || { echo "amixer: no control" >&2; exit 1; }
name=$1; shift
case "$name" in
    name=*) name=${name#name=}; name=${name#\'}; name=${name%\'} ;;
esac
case "$name" in
    *"	"*|"") echo "amixer: bad control name" >&2; exit 1 ;;
esac
mkdir -p "$(dirname "$controls")"
touch "$controls"
case "$cmd" in
    cset|sset)
        [ $# -ge 1 ] || { echo "amixer: no value" >&2; exit 1; }
        value=$(printf '%s' "$1" | tr -d ' ')
        value=${value%%,*}
        value=${value%%%}
        case "$value" in
            ''|*[!0-9-]*) echo "amixer: bad value $1" >&2; exit 1 ;;
        esac
        tmp="$controls.tmp.$$"
        awk -F '\t' -v k="$name" '$1 != k' "$controls" > "$tmp" &&
            printf '%s\t%s\n' "$name" "$value" >> "$tmp" &&
            mv "$tmp" "$controls" || { rm -f "$tmp"; exit 1; }
        [ "$quiet" = 1 ] || printf "%s : values=%s\n" "$name" "$value"
        ;;
    cget|sget)
        value=$(awk -F '\t' -v k="$name" '$1 == k { v = $2 } END { print v }' "$controls")
        [ -n "$value" ] || { echo "amixer: Cannot find the given element" >&2; exit 1; }
        printf "%s : values=%s\n" "$name" "$value"
        ;;
    *) echo "amixer: unknown command $cmd" >&2; exit 1 ;;
esac
exit 0
