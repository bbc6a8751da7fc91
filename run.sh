#!/usr/bin/env bash
# Installs what is missing, builds, installs the VST3 into the user's VST3 folder, then starts a local session:
# the session server stand-in on 127.0.0.1:3000 and the Standalone connected to it (scripts/run-local.sh).
#   ./run.sh            the first player (starts the server; it stops when this Standalone exits)
#   ./run.sh --second   a second player on the same machine, with its own settings
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
ART="$BUILD_DIR/QuillmereStudio_artefacts/${BUILD_TYPE:-RelWithDebInfo}"
bash scripts/install-vst3.sh "$ART/VST3/Quillmere Studio.vst3" "$HOME/.vst3"
exec bash scripts/run-local.sh "$@"
