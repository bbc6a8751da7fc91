#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (the GUI tests under a virtual X display).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# Tests start their own session servers on 127.0.0.1; GUI tests need an X server with a window manager.
# Timing-sensitive network scenarios can miss a deadline on a loaded machine: a failed test gets one more run.
# The tests that needed that second run are named at the end.
status=0
xvfb-run -a -s "-screen 0 1280x1024x24" sh -c \
    "openbox --sm-disable >/dev/null 2>&1 & exec ctest --test-dir '$BUILD_DIR' --output-on-failure --repeat until-pass:2 -j '$JOBS' $*" \
    || status=$?
retried=$(bash scripts/retried-tests.sh "$BUILD_DIR")
if [ -n "$retried" ]; then
    echo "Tests that passed only on their second run:"
    echo "$retried" | sed 's/^/    /'
else
    echo "No test needed a second run."
fi
exit "$status"
