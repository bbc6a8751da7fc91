#!/usr/bin/env bash
# The local launch path of run.sh, headless: scripts/run-local.sh starts the session server and the Standalone,
# which must join the default room; a second player started the same way joins with its own client id; the
# server goes when the first Standalone's launcher ends. Needs a display (run under Xvfb with a window manager).
#   run_local_test.sh SOURCE_DIR BINARY_DIR
set -u
SRC=$1
BIN=$2
DEV=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-run-local.XXXXXX")
first=""
second=""
fail() {
    echo "FAIL: $*" >&2
    echo "--- server log" >&2; cat "$DEV/session-events.log" >&2 2>/dev/null
    echo "--- server output" >&2; cat "$DEV/session-server.out" >&2 2>/dev/null
    exit 1
}
finish() {
    for p in $second $first; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    rm -rf "$DEV"
}
trap finish EXIT

# Waits (bounded, so a broken set-up cannot hang the test) until the command succeeds.
wait_for() {
    for _ in $(seq 1 600); do
        if eval "$1"; then return 0; fi
        sleep 0.1
    done
    return 1
}

# The folder is given relative to the caller's, and HOME is a fresh one: a player whose configuration folder
# were not made absolute would write to this HOME's shared ~/.config instead of its own.
mkdir -p "$DEV/home"
cd "$(dirname "$DEV")" || exit 1
export QUILLMERE_DEV_DIR=${DEV##*/} QUILLMERE_PORT=0 BUILD_DIR=$BIN HOME=$DEV/home
unset QUILLMERE_SERVER QUILLMERE_HOME_ENDPOINT QUILLMERE_REMOTE_ENDPOINT XDG_DATA_HOME
bash "$SRC/scripts/run-local.sh" >"$DEV/first.out" 2>&1 &
first=$!

joins() {
    local n
    n=$(grep -c '"event":"join","sid":"[^"]*","room":"test-session-a"' "$DEV/session-events.log" 2>/dev/null)
    echo "${n:-0}"
}
wait_for '[ "$(joins)" -ge 1 ]' || { cat "$DEV/first.out" >&2; fail "the first player did not join test-session-a"; }
grep -q '"tls":true' "$DEV/session-events.log" || fail "the server does not speak TLS"
server_pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$DEV/server-ready.json")
[ -n "$server_pid" ] || fail "no server pid"

# The second player: the same server, its own settings and client id.
bash "$SRC/scripts/run-local.sh" --second >"$DEV/second.out" 2>&1 &
second=$!
wait_for '[ "$(joins)" -ge 2 ]' || { cat "$DEV/second.out" >&2; fail "the second player did not join"; }
ids=$(grep '"event":"join"' "$DEV/session-events.log" | sed -n 's/.*"clientId":"\([^"]*\)".*/\1/p' | sort -u | wc -l)
[ "$ids" -ge 2 ] || fail "both players have the same client id"
[ -f "$DEV/first/client_identity.json" ] && [ -f "$DEV/second/client_identity.json" ] || fail "settings files missing"
# The first player saved the server once connected.
wait_for 'grep -q "wss://127.0.0.1:" "$DEV/first/client_identity.json"' || fail "the server URL was not saved"

# Each player's files are in its own configuration folder, none in the shared one.
for p in first second; do
    for f in quillmere_processor.log quillmere_pluginmain.log; do
        [ -f "$DEV/$p/config/$f" ] || fail "the $p player's $f is not in its own folder"
    done
done
shared=$(find "$DEV/home" -iname '*quillmere*' 2>/dev/null)
[ -z "$shared" ] || fail "a player wrote to the shared ~/.config: $shared"

# The two windows open side by side, not on top of each other.
windows=$(xdotool search --onlyvisible --name '^Quillmere Studio$' 2>/dev/null)
[ "$(echo "$windows" | grep -c .)" -eq 2 ] || fail "expected two Standalone windows, found: $windows"
spans=""
for w in $windows; do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    spans="$spans $X:$((X + WIDTH))"
done
set -- $spans
a_left=${1%%:*} a_right=${1##*:} b_left=${2%%:*} b_right=${2##*:}
[ "$a_right" -le "$b_left" ] || [ "$b_right" -le "$a_left" ] || fail "the windows overlap: $spans"

# Without a JACK server, libjack's failed connection attempts are not printed as if something were wrong.
for p in first second; do
    if grep -qiE "cannot connect to server|jack server is not running|JackShmReadWritePtr" "$DEV/$p.out"; then
        cat "$DEV/$p.out" >&2
        fail "the $p player printed JACK's connection errors"
    fi
    # They are in the player's host log instead.
    grep -q "JACK" "$DEV/$p/config/quillmere_host.log" 2>/dev/null || fail "the $p player's host log holds no JACK message"
done

# The first launcher ends: its Standalone and the server go.
kill -TERM "$first"
wait "$first" 2>/dev/null
first=""
wait_for '! kill -0 "$server_pid" 2>/dev/null' || fail "the server outlived the Standalone"
echo "run-local: both players joined; the server stopped with the first Standalone"
exit 0
