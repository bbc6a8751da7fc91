#!/usr/bin/env bash
# The main job, as a user does it: two real Standalones started the way ./run.sh and ./run.sh --second start
# them (scripts/run-local.sh: the local session server, each player with its own settings folder), both on
# one JACK server with the dummy backend at 48 kHz. The test's own JACK client (quillmere_jack_probe) feeds
# player A a tone and records both players' outputs; a real click on A's play button starts the take, and
# later one on its stop button ends it. B must play A's tone where the bar grid places A's chunks, A's
# chunks must be in the server's event log, and B must fall silent after the stop.
# Needs a display with a window manager (run under Xvfb with openbox).
#   two_players_jack_test.sh SOURCE_DIR BINARY_DIR PROBE
set -u
SRC=$1
BIN=$2
PROBE=$3

# JACK keeps its server registry in /dev/shm, shared by the whole machine and left behind by servers that
# stopped: the scenario runs in a mount namespace of its own with a private /dev/shm when it may (as root,
# or through a user namespace); otherwise on the shared one, under a server name of its own.
if [ -z "${QUILLMERE_JACK_NAMESPACE:-}" ]; then
    for ns in "unshare -m" "unshare -r -m"; do
        if $ns true 2>/dev/null; then
            exec env QUILLMERE_JACK_NAMESPACE=1 $ns bash "$0" "$@"
        fi
    done
    echo "two-players: no private mount namespace here; using the shared /dev/shm"
elif ! mount -t tmpfs -o mode=1777 quillmere-shm /dev/shm; then
    echo "two-players: cannot mount a private /dev/shm; using the shared one"
fi

DEV=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-two-players.XXXXXX")
rm -f "$BIN/two_players_jack_failure.png" "$BIN/two_players_jack.wav"
SERVER_NAME="quillmere-test-$$"
jack_pid=""
first=""
second=""
probe_pid=""
shm_before=$(ls /dev/shm 2>/dev/null | sort)

fail() {
    echo "FAIL: $*" >&2
    for f in first.out second.out jackd.out probe.out; do
        [ -s "$DEV/$f" ] && { echo "--- $f" >&2; tail -n 40 "$DEV/$f" >&2; }
    done
    echo "--- server log (tail)" >&2; tail -n 30 "$DEV/session-events.log" >&2 2>/dev/null
    import -window root "$BIN/two_players_jack_failure.png" 2>/dev/null
    exit 1
}
finish() {
    exec 3>&-
    for p in $probe_pid $second $first; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    if [ -n "$jack_pid" ]; then kill "$jack_pid" 2>/dev/null; wait "$jack_pid" 2>/dev/null; fi
    # Whatever this server left in a shared /dev/shm.
    comm -13 <(echo "$shm_before") <(ls /dev/shm 2>/dev/null | sort) | grep -F "$SERVER_NAME" |
        while read -r f; do rm -rf "/dev/shm/$f"; done
    rm -rf "$DEV"
}
trap finish EXIT

# Waits (bounded, so a broken set-up cannot hang the test) until the command succeeds.
wait_for() {
    local tries=$(( ${2:-30} * 10 ))
    for _ in $(seq 1 "$tries"); do
        if eval "$1"; then return 0; fi
        sleep 0.1
    done
    return 1
}

# The JACK server: dummy backend, 48 kHz, 10 ms periods; no client may start a server of its own.
# Real-time scheduling keeps the players' cycles on time on a busy machine; without the right, it runs
# without.
export JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=$SERVER_NAME
for realtime in "" "--no-realtime"; do
    jackd $realtime -n "$SERVER_NAME" -d dummy -r 48000 -p 480 >"$DEV/jackd.out" 2>&1 &
    jack_pid=$!
    if wait_for 'jack_lsp 2>/dev/null | grep -q "^system:playback_1$" || ! kill -0 $jack_pid 2>/dev/null' 20 &&
       kill -0 "$jack_pid" 2>/dev/null; then
        break
    fi
    kill "$jack_pid" 2>/dev/null; wait "$jack_pid" 2>/dev/null; jack_pid=""
done
[ -n "$jack_pid" ] || fail "the JACK server did not start"
grep -m1 'starting in' "$DEV/jackd.out"

# Each player's audio setup, where the Standalone keeps it (its settings folder, XDG_CONFIG_HOME): JACK,
# system ports, windows side by side. A is a new player: nothing else, its input must be live by itself.
# B already played with the input muted, as JUCE's own default left it, and has its settings file (all
# defaults: the first strip monitors): its input must be live too, and its monitors off.
write_audio_setup() {
    mkdir -p "$DEV/$1/config"
    cat >"$DEV/$1/config/Quillmere Studio.settings" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="48000" audioDeviceBufferSize="480"/>
  </VALUE>
  <VALUE name="windowX" val="$2"/>
  <VALUE name="windowY" val="60"/>
  $3
</PROPERTIES>
EOF
}
write_audio_setup first 40 ""
write_audio_setup second 640 '<VALUE name="shouldMuteInput" val="1"/>'
echo '{ "nickname": "Existing player" }' >"$DEV/second/client_identity.json"

export QUILLMERE_DEV_DIR=$DEV QUILLMERE_PORT=0 BUILD_DIR=$BIN
unset QUILLMERE_SERVER QUILLMERE_HOME_ENDPOINT QUILLMERE_REMOTE_ENDPOINT
joins() {
    local n
    n=$(grep -c '"event":"join"' "$DEV/session-events.log" 2>/dev/null)
    echo "${n:-0}"
}
standalone_pid() {
    ps -o pid=,args= --ppid "$1" 2>/dev/null | awk '/Quillmere Studio/ { print $1; exit }'
}
jack_clients() {
    jack_lsp 2>/dev/null | sed -n 's/^\(Quillmere Studio[^:]*\):out_1$/\1/p'
}

bash "$SRC/scripts/run-local.sh" >"$DEV/first.out" 2>&1 &
first=$!
wait_for '[ "$(joins)" -ge 1 ] && [ -n "$(jack_clients)" ]' 60 || fail "the first player did not join and open JACK"
client_a=$(jack_clients | head -n 1)

bash "$SRC/scripts/run-local.sh" --second >"$DEV/second.out" 2>&1 &
second=$!
wait_for '[ "$(joins)" -ge 2 ] && [ "$(jack_clients | wc -l)" -ge 2 ]' 60 || fail "the second player did not join and open JACK"
client_b=$(jack_clients | grep -vxF "$client_a" | head -n 1)
echo "two-players: A is JACK client '$client_a', B is '$client_b'"

# The probe: commands through a FIFO, results in a file.
mkfifo "$DEV/probe.in"
"$PROBE" --a "$client_a" --b "$client_b" --bpm 120 --beats 8 --wav "$BIN/two_players_jack.wav" \
    <"$DEV/probe.in" >"$DEV/probe.out" 2>&1 &
probe_pid=$!
exec 3>"$DEV/probe.in"
wait_for 'grep -q "^ready" "$DEV/probe.out"' 20 || fail "the probe did not connect"
grep "^ready" "$DEV/probe.out"

# A's window, found by its process. The transport buttons' centres in the editor (360 wide: stop and play,
# 56 x 64 each, side by side below the bar and beat display), offset by JUCE's 1-pixel border and 26-pixel
# title bar. A click that misses starts no take, and the test says so.
app_a=$(standalone_pid "$first")
[ -n "$app_a" ] || fail "no Standalone process under the first launcher"
wait_for 'xdotool search --onlyvisible --pid "$app_a" >/dev/null 2>&1' 20 || fail "A's window did not appear"
win_a=$(xdotool search --onlyvisible --pid "$app_a" | head -n 1)
click_button() {
    xdotool windowraise "$win_a" 2>/dev/null
    xdotool mousemove --window "$win_a" "$1" "$2" click 1 || fail "xdotool could not click"
}
PLAY_X=$(( 1 + 214 )) STOP_X=$(( 1 + 146 )) BUTTON_Y=$(( 27 + 214 ))

click_button "$PLAY_X" "$BUTTON_Y"
take_seen() { echo status >&3; sleep 0.2; tail -n 1 "$DEV/probe.out" | grep -q 'take=[0-9]'; }
wait_for take_seen 10 || fail "clicking A's play button started no take"
tone_seen() { echo status >&3; sleep 0.2; tail -n 1 "$DEV/probe.out" | grep -q 'tone=[0-9]'; }
wait_for tone_seen 20 || fail "the tone did not start"
# The tone starts one second into A's second bar (4 s bars); B plays it from one second into its third
# bar and fills its fourth: stop two and a half seconds into that.
sleep 9.5
import -window root "$BIN/two_players_jack.png" 2>/dev/null
click_button "$STOP_X" "$BUTTON_Y"
echo stop >&3
sleep 2.5
echo finish >&3
exec 3>&-
wait "$probe_pid"
probe_status=$?
probe_pid=""
grep -v '^status' "$DEV/probe.out"
[ "$probe_status" -eq 0 ] || fail "the probe's checks failed"

# A's chunks went through the session server; the stop reached it.
sid_a=$(grep '"event":"join"' "$DEV/session-events.log" | head -n 1 | sed -n 's/.*"sid":"\([^"]*\)".*/\1/p')
chunks_a=$(grep -c "\"event\":\"loop_chunk_b64\",\"sid\":\"$sid_a\"" "$DEV/session-events.log")
echo "two-players: the server logged $chunks_a loop chunks from A"
[ "$chunks_a" -ge 2 ] || fail "A's chunks did not reach the server's event log"
grep -q "\"event\":\"control_chunk\",\"sid\":\"$sid_a\",[^}]*\"type\":\"stop\"" "$DEV/session-events.log" ||
    fail "A's stop did not reach the server"

# The input policy: live input (JUCE's mute off, and remembered as the user's from now on), the strips'
# monitors off for a new player and for one whose input was muted, so that built-in speakers cannot howl.
for p in first second; do
    grep -q 'name="shouldMuteInput" val="0"' "$DEV/$p/config/Quillmere Studio.settings" ||
        fail "the Standalone's input is still muted for the $p player"
    grep -m1 '"inputEnabled"' "$DEV/$p/client_identity.json" | grep -q false ||
        fail "the $p player's first strip monitors its input"
done
grep -q '"Existing player"' "$DEV/second/client_identity.json" || fail "the second player's settings were replaced"
rm -f "$BIN/two_players_jack.wav"
echo "two-players: PASS"
exit 0
