#!/usr/bin/env bash
# Runs Steinberg's VST3 validator in extensive mode on the built bundle, under a virtual display and with a
# throw-away home folder. Fails when any of its tests fails; skips (and says so) when the validator is absent.
#   scripts/validate-vst3.sh [validator]      (default: ../shared/tools/vst3-validator beside the repository)
# Environment: BUILD_DIR (build), BUILD_TYPE (RelWithDebInfo).
set -euo pipefail
cd "$(dirname "$0")/.."
validator=${1:-../shared/tools/vst3-validator}
bundle="${BUILD_DIR:-build}/QuillmereStudio_artefacts/${BUILD_TYPE:-RelWithDebInfo}/VST3/Quillmere Studio.vst3"
if [ ! -x "$validator" ]; then
    echo "validate-vst3: skipped, no VST3 validator at $validator"
    exit 0
fi
[ -d "$bundle" ] || { echo "validate-vst3: no bundle at $bundle" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
log="${BUILD_DIR:-build}/vst3-validator.log"
status=0
HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" xvfb-run -a "$validator" -e "$bundle" >"$log" 2>&1 || status=$?
result=$(grep -E "Result: [0-9]+ tests passed, [0-9]+ tests failed" "$log" | tail -n 1 || true)
echo "validate-vst3: ${result:-no result line} (full output: $log)"
if [ "$status" -ne 0 ] || ! echo "$result" | grep -qE ", 0 tests failed"; then
    grep -E "\[(Failed|XXXXXXX Failed)|Failed\]|ERROR" "$log" | head -n 20 >&2 || true
    echo "validate-vst3: the validator found failures (exit status $status)" >&2
    exit 1
fi
