#!/bin/sh
# How runs of the simulated board end: RUNS runs of the launcher with a
# random --duration between 20 and 90 s, each ended by that duration or by
# SIGINT at a random moment before it. After each run it counts the
# recordings left under an open name ("-" after the date) and checks every
# recording with "ffmpeg -v error -i F -f null -". Not a test: it reports.
#
#   bench/board_run_endings.sh [RUNS] [BUILD_DIR]     (defaults: 20, build)
set -u
runs=${1:-20}
build=${2:-build}
cd "$(dirname "$0")/.."
launcher=$build/board/launcher/board-launcher
install=$PWD/$build/install
[ -x "$launcher" ] || { echo "no $launcher: build first" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/board-run-endings.XXXXXX")
total_open=0 total_files=0 total_bad=0
i=1
while [ "$i" -le "$runs" ]; do
    duration=$(shuf -i 20-90 -n 1)
    if [ "$(shuf -i 0-1 -n 1)" = 1 ]; then
        at=$(shuf -i 5-$((duration - 1)) -n 1)
        ending="SIGINT at ${at} s"
    else
        at=""
        ending="duration"
    fi
    root=$work/run$i
    "$launcher" --install "$install" --root "$root" --duration "$duration" > "$work/run$i.log" 2>&1 &
    pid=$!
    if [ -n "$at" ]; then
        sleep "$at"
        kill -INT "$pid" 2>/dev/null
    fi
    wait "$pid"
    rc=$?
    open=0 files=0 bad=0
    for f in "$root"/mnt/SD0/NORMAL/*.avi "$root"/mnt/SD0/EVENT/*.avi "$root"/mnt/SD0/PARK/*.avi \
             "$root"/mnt/SD0/MANUAL/*.avi; do
        [ -e "$f" ] || continue
        files=$((files + 1))
        case "$(basename "$f")" in ????????-*) open=$((open + 1)) ;; esac
        if [ -n "$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1)" ]; then
            bad=$((bad + 1))
            echo "  ffmpeg reports on $f" >&2
        fi
    done
    printf 'run %2d: --duration %2d, ended by %-15s exit %d, %d recordings, %d open, %d with ffmpeg errors\n' \
        "$i" "$duration" "$ending," "$rc" "$files" "$open" "$bad"
    total_open=$((total_open + open)) total_files=$((total_files + files)) total_bad=$((total_bad + bad))
    rm -rf "$root"
    i=$((i + 1))
done
echo "all: $runs runs, $total_files recordings, $total_open open, $total_bad with ffmpeg errors (logs in $work)"
