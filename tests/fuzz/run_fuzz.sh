#!/bin/sh
# Builds the libFuzzer target over chunk unpacking and Opus decoding with clang, ASan and UBSan,
# generates the seed corpus and fuzzes for a bounded time.
#   FUZZ_TIME   seconds to fuzz (default 60)
#   FUZZ_BUILD  build folder (default <repo>/build-fuzz)
#   FUZZ_JOBS   parallel compile jobs (default 4)
# Needs the Debian packages clang and libclang-rt-14-dev.
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}
TIME=${FUZZ_TIME:-60}
JOBS=${FUZZ_JOBS:-4}

export CCACHE_SLOPPINESS=time_macros CCACHE_BASEDIR="$ROOT"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLMERE_FUZZ=ON -DQUILLMERE_PLUGIN=OFF -DQUILLMERE_TESTS=OFF -DQUILLMERE_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target net_packet_fuzz net_packet_seeds

CORPUS="$BUILD/fuzz-corpus/net_packet"
rm -rf "$CORPUS/seeds"
mkdir -p "$CORPUS/seeds" "$CORPUS/found"
"$BUILD/tests/fuzz/net_packet_seeds" "$CORPUS/seeds"

cd "$BUILD"
exec "$BUILD/tests/fuzz/net_packet_fuzz" -max_total_time="$TIME" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 "$CORPUS/found" "$CORPUS/seeds"
