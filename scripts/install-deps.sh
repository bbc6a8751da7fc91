#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local session server need, then the session server's
# node packages.
#   scripts/install-deps.sh [--system-only]
set -euo pipefail

PACKAGES=(juce-modules-source libwebsocketpp-dev libasio-dev rapidjson-dev libssl-dev libopus-dev
          libgtest-dev libbenchmark-dev cmake ninja-build pkg-config g++ ccache openssl
          xvfb xauth openbox fonts-dejavu-core nodejs npm
          clang libclang-rt-14-dev lld
          jackd2 libjack-jackd2-dev xdotool imagemagick)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from outside Debian's packages; then only npm's presence matters.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    missing=("${missing[@]/nodejs}")
    missing=("${missing[@]/npm}")
fi
clean=()
for p in "${missing[@]}"; do [ -n "$p" ] && clean+=("$p"); done

if [ ${#clean[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${clean[@]}"
fi

# The session server stand-in's own packages, unless they were installed from this lock file already (npm
# notes what it installed in node_modules/.package-lock.json). "--system-only" leaves them alone: a running
# server uses them.
[ "${1:-}" = "--system-only" ] && exit 0
if [ -f server/package-lock.json ]; then
    if [ ! server/node_modules/.package-lock.json -nt server/package-lock.json ]; then
        (cd server && npm ci --no-audit --no-fund --silent)
    fi
fi
