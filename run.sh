#!/usr/bin/env bash
# Installs what is missing, builds, installs the VST3 into the user's VST3 folder and starts the Standalone.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
ART="$BUILD_DIR/QuillmereStudio_artefacts/${BUILD_TYPE:-RelWithDebInfo}"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Quillmere Studio.vst3"
cp -r "$ART/VST3/Quillmere Studio.vst3" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/Quillmere Studio.vst3"
exec "$ART/Standalone/Quillmere Studio" "$@"
