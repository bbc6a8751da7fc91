#!/usr/bin/env bash
# Runs ctest over desktop tests with several virtual displays, one test per display at a time: starts DISPLAYS
# Xvfb servers (1280x1024x24), each with openbox, names them to ctest as "display" resources and runs ctest with
# as many jobs. The build folder must be configured with -DQUILLMERE_GUI_DISPLAY_POOL=ON (each desktop test then
# asks ctest for one display); further arguments go to ctest.
#   scripts/gui-ctest.sh <build folder> [ctest arguments...]      DISPLAYS (default 2)
set -euo pipefail
dir=${1:?build folder}
shift
count=${DISPLAYS:-2}
scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

ids=()
for i in $(seq 1 "$count"); do
    # Xvfb picks a free display number and writes it to the given descriptor once it accepts clients.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display$i" >"$scratch/xvfb$i.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do
        [ -s "$scratch/display$i" ] && break
        sleep 0.1
    done
    number=$(tr -dc '0-9' < "$scratch/display$i")
    if [ -z "$number" ]; then
        echo "gui-ctest: Xvfb did not start:" >&2
        cat "$scratch/xvfb$i.log" >&2
        exit 1
    fi
    DISPLAY=":$number" openbox --sm-disable >/dev/null 2>&1 &
    pids+=($!)
    ids+=("$number")
done

{
    echo '{ "version": { "major": 1, "minor": 0 }, "local": [ { "display": ['
    for n in "${!ids[@]}"; do
        [ "$n" -gt 0 ] && echo ','
        echo "{ \"id\": \"d${ids[$n]}\", \"slots\": 1 }"
    done
    echo '] } ] }'
} > "$scratch/resources.json"

# The first display is also every test's default, for tests that ask for none.
DISPLAY=":${ids[0]}" ctest --test-dir "$dir" --resource-spec-file "$scratch/resources.json" -j "$count" "$@"
