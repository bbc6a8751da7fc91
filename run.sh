#!/usr/bin/env bash
# Builds what a player runs (the plug-in and the Standalone; ./test.sh builds the rest), installs the VST3 into
# the user's VST3 folder, then starts a local session: the session server stand-in on 127.0.0.1:3000 and the
# Standalone connected to it (scripts/run-local.sh).
#   ./run.sh            the first player: installs what is missing, builds, starts the server (it stops when
#                       this Standalone exits); the window opens left of the screen's centre
#   ./run.sh --second   a second player on the same machine, with its own settings, beside the first: nothing
#                       is installed or built when the first player's build is current, and the server's
#                       packages are never touched (the first player's server is using them)
set -euo pipefail
cd "$(dirname "$0")"
export BUILD_DIR=${BUILD_DIR:-build}
ART="$BUILD_DIR/QuillmereStudio_artefacts/${BUILD_TYPE:-RelWithDebInfo}"
export TARGETS="QuillmereStudio_VST3 QuillmereStudio_Standalone"

# True when the Standalone and the bundle exist and no source of theirs changed since the Standalone was built.
build_is_current() {
    local app="$ART/Standalone/Quillmere Studio"
    [ -x "$app" ] && [ -d "$ART/VST3/Quillmere Studio.vst3" ] || return 1
    [ -z "$(find CMakeLists.txt cmake resources net engine settings midi song rack editor -type f -newer "$app" -print -quit)" ]
}

if [ "${1:-}" = "--second" ]; then
    if build_is_current; then
        echo "run: the build is current; starting the second player"
    else
        bash scripts/install-deps.sh --system-only
        bash scripts/build.sh
        bash scripts/install-vst3.sh "$ART/VST3/Quillmere Studio.vst3" "$HOME/.vst3"
    fi
else
    bash scripts/install-deps.sh
    bash scripts/build.sh
    bash scripts/install-vst3.sh "$ART/VST3/Quillmere Studio.vst3" "$HOME/.vst3"
fi
exec bash scripts/run-local.sh "$@"
