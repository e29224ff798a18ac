#!/usr/bin/env bash
# The other Linux architectures: i386 (32-bit x86 as Debian builds it, x87
# floating point), arm64, and s390x (big-endian). Each is built with Debian's
# cross compiler into build-ARCH/; i386 runs directly on the x86-64 kernel
# (with the 32-bit C and C++ libraries), arm64 and s390x run under qemu-user.
# For each: the unit suites built for it, the command-line suite (the x86-64
# build's cli_tests, pointed at that architecture's programs through
# JSON_TEST_RUNNER), then the three programs' output and rewritten bytes on
# every corpus file compared with the x86-64 build's (.ci/compare-corpus).
# i386 also makes its Debian package, which lintian must pass. A test that the
# emulator cannot run is left out by name, below, with the reason, on that
# architecture only; a name that no longer names a test fails the step.
#
# Environment: JSON_LINUX_BUILD, the x86-64 build (default build), whose
# generated test documents are compared; JSON_EXTRA_CORPUS, more documents to
# compare (its bench/ folder when it has one, else all of it); ARCHES (default
# "i386 arm64 s390x").
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
start=$(date +%s)
stamp() { echo "=== arch [$(( $(date +%s) - start ))s] $*"; }

reference=$(cd "${JSON_LINUX_BUILD:-build}" 2>/dev/null && pwd) || { echo "arch: no ${JSON_LINUX_BUILD:-build}/; build first"; exit 1; }
cli_tests=$reference/tests/cli_tests
[ -x "$cli_tests" ] || { echo "arch: $cli_tests is missing; build first"; exit 1; }
corpora=("$reference/tests/documents")
if [ -d "${JSON_EXTRA_CORPUS:-}/bench" ]; then
  corpora+=("$JSON_EXTRA_CORPUS/bench")
elif [ -n "${JSON_EXTRA_CORPUS:-}" ]; then
  corpora+=("$JSON_EXTRA_CORPUS")
fi

stamp "packages"
.ci/apt-install --no-install-recommends -- g++-i686-linux-gnu g++-aarch64-linux-gnu g++-s390x-linux-gnu \
  qemu-user libc6-i386 lib32stdc++6 googletest libfast-float-dev dpkg-dev file lintian

# ARCH: toolchain triple, build type, runner. i386 is built as released (its
# package comes from it); the emulated ones without optimisation across
# files, which only the programs have and which costs most under a cross
# compiler.
declare -A triple=([i386]=i686-linux-gnu [arm64]=aarch64-linux-gnu [s390x]=s390x-linux-gnu)
declare -A build_type=([i386]=Release [arm64]=RelWithDebInfo [s390x]=RelWithDebInfo)
declare -A runner=([i386]="" [arm64]="qemu-aarch64 -L /usr/aarch64-linux-gnu" [s390x]="qemu-s390x -L /usr/s390x-linux-gnu")

# The tests left out: ARCH SUITE TEST REASON.
skips=$(cat <<'SKIPS'
arm64 rewrite_tests RewriteSignals.TemporaryFileRemovedOnMemoryFaultSignals qemu-user takes a SIGSEGV or SIGBUS sent with kill() for a fault of its own: the process goes on past it
s390x rewrite_tests RewriteSignals.TemporaryFileRemovedOnMemoryFaultSignals qemu-user takes a SIGSEGV or SIGBUS sent with kill() for a fault of its own: the process goes on past it
arm64 cli_tests CliCheck.PseudoFilesAndPipesTooBig qemu-user cannot start under its address-space limit (ulimit -v): it maps the guest's address space first
s390x cli_tests CliCheck.PseudoFilesAndPipesTooBig qemu-user cannot start under its address-space limit (ulimit -v): it maps the guest's address space first
arm64 cli_tests CliPrograms.NoThreadOrNoRoom qemu-user cannot start under ulimit -u 1 or ulimit -v: it needs a thread of its own and maps the guest's address space first
s390x cli_tests CliPrograms.NoThreadOrNoRoom qemu-user cannot start under ulimit -u 1 or ulimit -v: it needs a thread of its own and maps the guest's address space first
arm64 rewrite_tests RewriteSignals.EveryNumberDuringASave qemu-user keeps the highest real-time signals (63, 64) for itself and never delivers them, and takes a SIGFPE sent with kill() for a fault of its own
arm64 cli_tests CliPrograms.DeepDocumentsUnderAnyLimit qemu-user cannot start under the address-space limits (ulimit -v) this test sets
arm64 cli_tests CliPrograms.StackLeavesTheFilesTheirRoom qemu-user cannot start under the address-space limit (ulimit -v) this test sets
arm64 cli_tests CliPrograms.SignalsCaughtOnlyByTheRewriters the signal masks /proc shows are the emulator's, which catches every signal itself
s390x rewrite_tests RewriteSignals.EveryNumberDuringASave qemu-user keeps the highest real-time signals (63, 64) for itself and never delivers them, and takes a SIGFPE sent with kill() for a fault of its own
s390x cli_tests CliPrograms.DeepDocumentsUnderAnyLimit qemu-user cannot start under the address-space limits (ulimit -v) this test sets
s390x cli_tests CliPrograms.StackLeavesTheFilesTheirRoom qemu-user cannot start under the address-space limit (ulimit -v) this test sets
s390x cli_tests CliPrograms.SignalsCaughtOnlyByTheRewriters the signal masks /proc shows are the emulator's, which catches every signal itself
arm64 rewrite_tests PassStack.MainStackCountsWhatIsMapped qemu-user maps the guest's whole main stack, as large as its limit, before the program starts
s390x rewrite_tests PassStack.MainStackCountsWhatIsMapped qemu-user maps the guest's whole main stack, as large as its limit, before the program starts
SKIPS
)

failed=0
summary=()

# run_suite ARCH SUITE COMMAND...: runs a GoogleTest suite without the tests
# skipped for ARCH, shows its failures and adds its tally to the summary.
run_suite() {
  local arch=$1 suite=$2 log=build-$1/$2.log
  shift 2
  local reasons=() filter="" listed status=0
  listed=$("$@" --gtest_list_tests | awk '/^[^ ]/ { group = $1 } /^  / { print group $1 }')
  while read -r skip_arch skip_suite name reason; do
    [ "$skip_arch" = "$arch" ] && [ "$skip_suite" = "$suite" ] || continue
    if ! grep -qxF "$name" <<<"$listed"; then
      echo "arch: $arch $suite: the skipped test $name does not exist"
      failed=1
    fi
    filter+=":$name"
    reasons+=("$name ($reason)")
  done <<<"$skips"
  stamp "$arch $suite"
  "$@" ${filter:+--gtest_filter="-${filter#:}"} >"$log" 2>&1 || status=$?
  local ran passed skipped
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran.*/\1/p' "$log")
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log")
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:/\1/p' "$log")
  if [ "$status" -ne 0 ] || [ -z "$ran" ]; then
    grep -E -A16 'Failure$' "$log" | head -150 || true
    grep -E '^\[  FAILED  \] [A-Z]' "$log" | sort -u || true
    echo "arch: $arch $suite FAILED (exit $status, whole output in $log)"
    failed=1
  fi
  local line="$arch $suite: ${ran:-0} run, ${passed:-0} passed, $(( ${skipped:-0} + ${#reasons[@]} )) skipped"
  summary+=("$line")
  echo "arch: $line"
  local reason
  for reason in "${reasons[@]}"; do
    echo "arch:   skipped by name: $reason"
    summary+=("  skipped by name: $reason")
  done
  while IFS= read -r reason; do
    echo "arch:   skipped by the test: $reason"
    summary+=("  skipped by the test: $reason")
  done < <(awk '/: Skipped$/ { getline reason } /^\[  SKIPPED \] [A-Za-z].* \([0-9]+ ms\)$/ { print $4 " (" reason ")"; reason = "" }' "$log")
}

for arch in ${ARCHES:-i386 arm64 s390x}; do
  build=build-$arch
  stamp "$arch: build"
  [ "${ARCH_KEEP_BUILD:-0}" = 1 ] || rm -rf "$build"
  cmake -S . -B "$build" --toolchain "cmake/toolchain-${triple[$arch]}.cmake" \
    -DCMAKE_BUILD_TYPE="${build_type[$arch]}" >/dev/null
  cmake --build "$build" -j2 >/dev/null
  programs=$(cd "$build" && pwd)
  read -r -a emulator <<<"${runner[$arch]}"
  file -b "$programs/json-check"

  case $arch in
    arm64)
      # Debian's arm64 hardening: return addresses signed (PAC) and branch
      # targets marked (BTI); and the spin-wait hint.
      disassembly=$(aarch64-linux-gnu-objdump -d "$programs/json-check")
      grep -qw paciasp <<<"$disassembly" \
        || { echo "arch: arm64: json-check has no pointer authentication (-mbranch-protection)"; failed=1; }
      grep -qw yield <<<"$disassembly" \
        || { echo "arch: arm64: json-check's spin lock has no yield hint"; failed=1; }
      ;;
  esac

  export JSON_TEST_RUNNER=${runner[$arch]}
  for suite in check_tests rewrite_tests; do
    run_suite "$arch" "$suite" "${emulator[@]}" "$programs/tests/$suite"
  done
  run_suite "$arch" cli_tests env JSON_CHECK_PROGRAM="$programs/json-check" \
    JSON_PRETTY_PROGRAM="$programs/json-pretty" JSON_COMPACT_PROGRAM="$programs/json-compact" "$cli_tests"
  unset JSON_TEST_RUNNER

  stamp "$arch: the documents against x86-64"
  for corpus in "${corpora[@]}"; do
    compare_status=0
    .ci/compare-corpus "$reference" "$programs" "$corpus" "${runner[$arch]}" >"$build/compare-corpus.log" 2>&1 \
      || compare_status=$?
    cat "$build/compare-corpus.log"
    [ "$compare_status" -eq 0 ] || failed=1
    summary+=("$arch $(tail -n 1 "$build/compare-corpus.log" | sed 's/^compare-corpus: //')")
  done

  if [ "$arch" = i386 ]; then
    stamp "i386: Debian package"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    deb=$build/json-suite_${version}_i386.deb
    rm -f "$deb"
    (cd "$build" && cpack -G DEB >/dev/null)
    if [ ! -f "$deb" ]; then
      echo "arch: cpack made no $deb"
      failed=1
    else
      dpkg-deb -f "$deb" Architecture Depends
      lintian_status=0
      lintian_output=$(lintian --display-info "$deb" 2>/dev/null) || lintian_status=$?
      echo "lintian on $(basename "$deb"): ${lintian_output:-no tags}"
      if grep -E '^[EW]: |: hardening-no-|: binary-has-unneeded-section' <<<"$lintian_output" >/dev/null \
        || [ "$lintian_status" -ne 0 ]; then
        echo "arch: lintian rejects $(basename "$deb")"
        failed=1
      fi
    fi
  fi
done

stamp "done"
printf '%s\n' "${summary[@]}"
exit "$failed"
