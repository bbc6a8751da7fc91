#!/usr/bin/env bash
# Installs a built VST3 bundle into a VST3 folder, replacing an older copy of the same bundle.
#   scripts/install-vst3.sh <built bundle> <VST3 folder>
# Settings files that an older build kept inside the bundle (client_identity.json and its backups, beside the
# plug-in's binary) are people's identity, bindings and strips: they are carried over into the new bundle,
# never deleted with the old one.
set -euo pipefail
src=${1:?built bundle}
dest=${2:?VST3 folder}
[ -d "$src" ] || { echo "install-vst3: no bundle at $src" >&2; exit 1; }
bundle="$dest/$(basename "$src")"
mkdir -p "$dest"

keep=$(mktemp -d)
trap 'rm -rf "$keep"' EXIT
if [ -d "$bundle" ]; then
    (cd "$bundle" && find . -type f -name 'client_identity*.json' -print0) |
        while IFS= read -r -d '' f; do
            mkdir -p "$keep/$(dirname "$f")"
            cp -p "$bundle/$f" "$keep/$f"
        done
fi

rm -rf "$bundle"
cp -r "$src" "$bundle"
cp -a "$keep/." "$bundle/"
echo "Installed $bundle"
