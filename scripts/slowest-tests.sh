#!/usr/bin/env bash
# Names the slowest tests of the last ctest run in a build folder, slowest first, with their seconds.
#   scripts/slowest-tests.sh [build folder] [how many]      (default: build, 10)
# ctest's log holds each run of a test as a "<n>/<total> Test: <name>" line and, after its output, a
# "Test time = <seconds> sec" line; a test that ran twice is listed with its longer run.
set -euo pipefail
log=${1:-build}/Testing/Temporary/LastTest.log
count=${2:-10}
[ -f "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); sub(/ +# GetParam\(\).*$/, "", name) }
    /^Test time = / && name != "" {
        t = $4 + 0
        if (!(name in best) || t > best[name]) best[name] = t
        name = ""
    }
    END { for (n in best) printf "%9.2f s  %s\n", best[n], n }
' "$log" | sort -rn | head -n "$count"
