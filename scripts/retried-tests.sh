#!/usr/bin/env bash
# Names the tests of the last ctest run in a build folder that failed once and passed on their second run
# (ctest --repeat until-pass:2), one per line; nothing when none did.
#   scripts/retried-tests.sh [build folder]      (default: build)
# ctest's log holds one "<n>/<total> Test: <name>" line per run of a test; the tests that still failed are
# listed in LastTestsFailed.log as "<number>:<name>".
set -euo pipefail
dir=${1:-build}/Testing/Temporary
[ -f "$dir/LastTest.log" ] || exit 0
failed="$dir/LastTestsFailed.log"
[ -f "$failed" ] || failed=/dev/null
awk -v failedList="$failed" '
    BEGIN { while ((getline line < failedList) > 0) { sub(/^[0-9]+:/, "", line); stillFailed[line] = 1 } }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); if (runs[name]++ == 0) order[++n] = name }
    END { for (i = 1; i <= n; ++i) if (runs[order[i]] > 1 && !(order[i] in stillFailed)) print order[i] }
' "$dir/LastTest.log"
