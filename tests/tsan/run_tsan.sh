#!/bin/sh
# Builds the lock-free hand-overs' stress tests with ThreadSanitizer in a build folder of its own and runs them.
#   tests/tsan/run_tsan.sh [build-folder]      (default: <repo>/build-tsan)
# BRIDGE_STRESS_SECONDS and LED_STRESS_SECONDS set the length of the races (default 10 and 4); JOBS the build's parallelism (default 4).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-tsan}

generator=""
if command -v ninja >/dev/null 2>&1; then
    generator="-G Ninja"
fi
# shellcheck disable=SC2086
cmake -S "$here" -B "$build" $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "${JOBS:-4}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"

# Runs one stress program; returns non-zero when it failed or ThreadSanitizer reported anything.
run_one() {
    prog="$1"
    log="$build/$prog.out"
    status=0
    "$build/$prog" >"$log" 2>&1 || status=$?
    # Kernels with a wide address-space randomisation break older TSan runtimes before main; run those without it.
    if [ "$status" -ne 0 ] && grep -q "unexpected memory mapping" "$log" && command -v setarch >/dev/null 2>&1; then
        status=0
        setarch "$(uname -m)" -R "$build/$prog" >"$log" 2>&1 || status=$?
    fi
    cat "$log"
    if grep -q "WARNING: ThreadSanitizer" "$log"; then
        echo "run_tsan.sh: ThreadSanitizer reported a problem in $prog" >&2
        return 1
    fi
    return "$status"
}

result=0
run_one bridge_tsan_tests || result=1
run_one chunk_ring_tsan_tests || result=1
run_one snapshot_tsan_tests || result=1
run_one led_buffer_tsan_tests || result=1
if [ -x "$build/drum_fills_tsan_tests" ]; then
    run_one drum_fills_tsan_tests || result=1
fi
if [ -x "$build/control_order_tsan_tests" ]; then
    run_one control_order_tsan_tests || result=1
fi
run_one chunk_handoff_tsan_tests || result=1
exit "$result"
