#!/usr/bin/env bash
# ThreadSanitizer: the stress test of the allocators' shared contract (several
# threads allocating, moving and releasing at once), which both suites run
# against their own allocator, and the heap's own rows (blocks handed back
# from another thread), built with -fsanitize=thread twice: over the heap of
# our own that the Linux programs use, and over the C library's (the system
# heap of the other builds).
# Any race report fails the step, and so does a filter that runs no test.
# TSAN_BUILD_DIR picks another build directory prefix (default build-tsan:
# build-tsan and build-tsan-system).
set -euo pipefail
cd "$(dirname "$0")/../.."

prefix=${TSAN_BUILD_DIR:-build-tsan}
builds=("$prefix OFF" "$prefix-system ON")
for entry in "${builds[@]}"; do
  read -r build system <<<"$entry"
  rm -rf "$build"
  cmake -S . -B "$build" -DJSON_SANITIZE_THREAD=ON -DJSON_SYSTEM_HEAP="$system" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target check_tests rewrite_tests
done

# The runtime maps its shadow memory at fixed places; with address space
# randomisation off it never collides with a randomised mapping.
launcher=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  launcher=(setarch "$(uname -m)" -R)
fi

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
for entry in "${builds[@]}"; do
  read -r build system <<<"$entry"
  for run in "check_tests MemThreads.*" "rewrite_tests MemThreads.*:MemArena.*"; do
    read -r suite filter <<<"$run"
    echo "--- $build/tests/$suite --gtest_filter=$filter under ThreadSanitizer"
    exit_code=0
    "${launcher[@]}" "$build/tests/$suite" --gtest_filter="$filter" >"$log" 2>&1 || exit_code=$?
    grep -E '^\[ stress|^\[  (PASSED|FAILED) |^\[==========\] .* ran' "$log" || true
    if grep -q 'WARNING: ThreadSanitizer' "$log"; then
      echo "ThreadSanitizer reported a race in $suite (exit $exit_code):"
      sed -n '/WARNING: ThreadSanitizer/,/^==================$/p' "$log" | head -80
      status=1
    elif ! grep -qE '^\[==========\] [1-9][0-9]* tests? from .* ran' "$log"; then
      echo "$suite did not run its tests for $filter to the end (exit $exit_code):"
      tail -40 "$log"
      status=1
    elif [ "$exit_code" -ne 0 ]; then
      echo "$suite failed (exit $exit_code):"
      tail -40 "$log"
      status=1
    fi
  done
done
exit "$status"
