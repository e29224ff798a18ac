#!/usr/bin/env bash
# The fuzz smoke: builds the fuzz targets with clang and libFuzzer in a fresh
# build-fuzz, replays the conformance files through each target's replay
# program, then fuzzes every target for FUZZ_SECONDS (default 60) seconds with
# fuzz/run. Fails on any finding; the inputs are left in fuzz/findings/.
# FUZZ_BUILD_DIR, FUZZ_JOBS and JSON_EXTRA_CORPUS as for fuzz/run.
set -euo pipefail
cd "$(dirname "$0")/../.."

# clang, and libFuzzer with the sanitizer runtimes (libclang-rt-14-dev on Debian 12).
.ci/apt-install clang libclang-rt-14-dev

targets=(pipeline utf8)
export FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$PWD/build-fuzz}
rm -rf "$FUZZ_BUILD_DIR"
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD_DIR" -DJSON_FUZZ=ON -DJSON_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$FUZZ_BUILD_DIR" -j "${FUZZ_JOBS:-2}" >/dev/null

failed=0
for target in "${targets[@]}"; do
  if ! "$FUZZ_BUILD_DIR/fuzz/fuzz_${target}_replay" tests/data/JSONTestSuite/test_parsing >/dev/null; then
    echo "fuzz $target: the replay of the conformance files failed" >&2
    failed=1
  fi
done
for target in "${targets[@]}"; do
  fuzz/run "$target" "${FUZZ_SECONDS:-60}" || failed=1
done
exit $failed
