#!/usr/bin/env bash
# Idle CPU of the Standalone (no sound card, no session, window open) beside the minimal JUCE window app, as
# a share of one core over the same span. Run under a virtual display with a window manager, e.g.
#   xvfb-run -a -s "-screen 0 1280x1024x24" sh -c 'openbox --sm-disable & exec bash bench/idle_cpu.sh build'
set -euo pipefail
BUILD=${1:-build}
SECONDS_MEASURED=${IDLE_SECONDS:-20}
standalone=$(find "$BUILD" -path '*Standalone*' -type f -name 'Quillmere Studio' -perm -u+x | head -n1)
minimal="$BUILD/bench/minimal_window_app"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

measure() {
    local name=$1; shift
    HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" "$@" >/dev/null 2>&1 &
    local pid=$!
    sleep 5 # start-up is not idle
    local t0 w0 t1 w1
    t0=$(ticks "$pid"); w0=$(date +%s.%N)
    sleep "$SECONDS_MEASURED"
    t1=$(ticks "$pid"); w1=$(date +%s.%N)
    kill "$pid"; wait "$pid" 2>/dev/null || true
    awk -v n="$name" -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v w0="$w0" -v w1="$w1" \
        'BEGIN { printf "%s: %.2f %% of a core\n", n, 100 * t / hz / (w1 - w0) }'
}

measure "minimal JUCE window" "$minimal"
measure "Quillmere Studio Standalone" "$standalone"
