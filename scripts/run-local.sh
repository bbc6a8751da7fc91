#!/usr/bin/env bash
# Starts a local session: the session server stand-in on 127.0.0.1 with a local certificate authority, and the
# built Standalone pointed at it. The server stops when the Standalone exits.
#
#   scripts/run-local.sh            first player: starts the server (port 3000) and the Standalone
#   scripts/run-local.sh --second   another player on the same machine: its own settings folder, so its own
#                                   client id; joins the server the first player started
#
# Further arguments go to the Standalone. Environment:
#   BUILD_DIR (build), BUILD_TYPE (RelWithDebInfo)
#   QUILLMERE_DEV_DIR   where the local authority, the players' settings and the server's log live
#                       (default ~/.local/share/quillmere-dev)
#   QUILLMERE_PORT      the server's port (default 3000; 0 picks a free one)
set -euo pipefail
# The folders are made absolute before anything else: the players' XDG_CONFIG_HOME is built from DEV, and a
# relative one is ignored by the Standalone, which then falls back to the ~/.config that both players share.
# A relative QUILLMERE_DEV_DIR is taken from the caller's folder; a relative XDG_DATA_HOME is not valid and is
# ignored, as everything that reads the variable does.
DATA_HOME=${XDG_DATA_HOME:-}
case "$DATA_HOME" in /*) ;; *) DATA_HOME=$HOME/.local/share ;; esac
DEV=${QUILLMERE_DEV_DIR:-$DATA_HOME/quillmere-dev}
case "$DEV" in /*) ;; *) DEV=$PWD/$DEV ;; esac
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
PORT=${QUILLMERE_PORT:-3000}

# The two players' windows open side by side: the first left of the screen's centre, the second right of it.
instance=first
side=left
if [ "${1:-}" = "--second" ]; then
    instance=second
    side=right
    shift
fi

APP="$BUILD_DIR/QuillmereStudio_artefacts/$BUILD_TYPE/Standalone/Quillmere Studio"
if [ ! -x "$APP" ]; then
    echo "run-local: no Standalone at $APP (build first: scripts/build.sh)" >&2
    exit 1
fi

mkdir -p "$DEV"
chmod 700 "$DEV"

# The local authority and the server's certificate (for 127.0.0.1 and localhost), made once.
if [ ! -f "$DEV/ca/server.pem" ]; then
    rm -rf "$DEV/ca.new"
    sh server/make-test-ca.sh "$DEV/ca.new" >/dev/null
    rm -rf "$DEV/ca"
    mv "$DEV/ca.new" "$DEV/ca"
fi
# The Standalone trusts the system's roots and the local authority.
SYSTEM_ROOTS=""
for f in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt; do
    if [ -f "$f" ]; then SYSTEM_ROOTS=$f; break; fi
done
{ [ -n "$SYSTEM_ROOTS" ] && cat "$SYSTEM_ROOTS"; cat "$DEV/ca/ca.pem"; } > "$DEV/trust.pem.new"
mv "$DEV/trust.pem.new" "$DEV/trust.pem"

# The server's node packages: server/node_modules (npm ci there) or the build's copy.
if [ -d server/node_modules/socket.io ]; then
    NODE_MODULES="$ROOT/server/node_modules"
elif [ -d "$BUILD_DIR/sio-server/node_modules/socket.io" ]; then
    NODE_MODULES="$(cd "$BUILD_DIR/sio-server/node_modules" && pwd)"
else
    echo "run-local: the session server's packages are missing (cd server && npm ci)" >&2
    exit 1
fi

server_pid=""
app_pid=""
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$instance" = first ]; then
    rm -f "$DEV/server-ready.json"
    NODE_PATH="$NODE_MODULES" node server/index.js --host 127.0.0.1 --port "$PORT" \
        --cert "$DEV/ca/server.pem" --key "$DEV/ca/server.key" \
        --log "$DEV/session-events.log" --ready-file "$DEV/server-ready.json" \
        >"$DEV/session-server.out" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 300); do
        [ -f "$DEV/server-ready.json" ] && break
        if ! kill -0 "$server_pid" 2>/dev/null; then
            echo "run-local: the session server did not start:" >&2
            cat "$DEV/session-server.out" >&2
            exit 1
        fi
        sleep 0.1
    done
    if [ ! -f "$DEV/server-ready.json" ]; then
        echo "run-local: the session server did not come up" >&2
        exit 1
    fi
    PORT=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$DEV/server-ready.json")
    echo "$PORT" > "$DEV/server-port"
    echo "Session server: wss://127.0.0.1:$PORT (log: $DEV/session-events.log)"
elif [ -f "$DEV/server-port" ] && [ "${QUILLMERE_PORT:-0}" = "0" ]; then
    # The port the first player's server took.
    PORT=$(cat "$DEV/server-port")
fi

# Each player runs its own link to the binary with its own settings file beside it, and the Standalone's own
# settings in its XDG folder. A new settings file would go to the per-user folder that both players share, so
# each player's file is started here as an empty object: an existing file beside the executable is used.
PLAYER="$DEV/$instance"
mkdir -p "$PLAYER/config"
rm -f "$PLAYER/Quillmere Studio"
ln "$APP" "$PLAYER/Quillmere Studio" 2>/dev/null || cp "$APP" "$PLAYER/Quillmere Studio"
[ -e "$PLAYER/client_identity.json" ] || echo '{}' > "$PLAYER/client_identity.json"

URL="wss://127.0.0.1:$PORT"
echo "Starting the $instance player against $URL (settings: $PLAYER)"
SSL_CERT_FILE="$DEV/trust.pem" \
QUILLMERE_SERVER="$URL" \
QUILLMERE_HOME_ENDPOINT="$URL" \
XDG_CONFIG_HOME="$PLAYER/config" \
    "$PLAYER/Quillmere Studio" --window-side=$side "$@" &
app_pid=$!
status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"
