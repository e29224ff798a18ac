#!/usr/bin/env bash
# The 32-bit Windows programs: cross-built with the Debian toolchain
# (i686-w64-mingw32) into build-win32/, then proven under Wine. The unit suites
# run as Windows programs (check_tests.exe, rewrite_tests.exe); the command-line
# suite is the Linux build's own cli_tests, pointed at the .exe files through
# JSON_TEST_RUNNER=wine. Any failure fails the step. Installs what is missing
# (the cross compiler, Wine with its 32-bit half); where this machine cannot run
# 32-bit x86 code itself (a kernel or hypervisor without it), Wine's 32-bit
# half runs under qemu-user, registered for i386 programs with binfmt_misc.
# JSON_LINUX_BUILD picks the Linux build whose cli_tests runs (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
start=$(date +%s)
stamp() { echo "=== win32 [$(( $(date +%s) - start ))s] $*"; }

cli_tests=$(cd "${JSON_LINUX_BUILD:-build}" 2>/dev/null && pwd)/tests/cli_tests
[ -x "$cli_tests" ] || { echo "win32: ${JSON_LINUX_BUILD:-build}/tests/cli_tests is missing; build first"; exit 1; }

# ---------------------------------------------------------------- tools
stamp "packages"
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
.ci/apt-install g++-mingw-w64-i686 googletest wine wine32:i386 wine64

# A 32-bit program of the system's own: can this machine run it?
if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  stamp "no 32-bit x86 execution here: Wine's 32-bit half runs under qemu-user"
  # Wine reserves its address space with MAP_FIXED_NOREPLACE, which qemu
  # honours from version 8 on; Debian 12 has it in bookworm-backports.
  version=$(dpkg-query -W -f='${Version}' qemu-user-static 2>/dev/null || true)
  if [ -z "$version" ] || dpkg --compare-versions "${version#1:}" lt 8; then
    if ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
      # The same Debian mirror the machine already uses, for the backports suite.
      mirror=$(sed -n 's|^URIs: *\([^ ]*/debian\)/*$|\1|p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
      [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
      [ -n "$mirror" ] || { echo "no Debian mirror configured for bookworm-backports" >&2; exit 1; }
      echo "deb $mirror bookworm-backports main" >/etc/apt/sources.list.d/bookworm-backports.list
    fi
    # "package/suite" is never an installed name, so the helper always installs it.
    .ci/apt-install --no-install-recommends -- qemu-user-static/bookworm-backports
  fi
  mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  # Registered afresh: the F flag opens the interpreter now, so an entry made
  # before an upgrade would keep running the old one.
  [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] && echo -1 >/proc/sys/fs/binfmt_misc/qemu-i386
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":qemu-i386:M::$magic:$mask:$(readlink -f /usr/bin/qemu-i386-static):F" >/proc/sys/fs/binfmt_misc/register
  /lib/ld-linux.so.2 --version >/dev/null || { echo "win32: 32-bit programs still do not run"; exit 1; }
fi

# ---------------------------------------------------------------- build
stamp "cross build"
rm -rf build-win32
cmake -S . -B build-win32 --toolchain cmake/toolchain-i686-w64-mingw32.cmake >/dev/null
cmake --build build-win32 -j2 >/dev/null
ls -l build-win32/*.exe build-win32/tests/*.exe

# ---------------------------------------------------------------- Wine
export WINEPREFIX="$PWD/build-win32/wineprefix" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or HTML engine wanted
cleanup() { wineserver -k 2>/dev/null || true; }
trap cleanup EXIT
stamp "Wine prefix"
wineboot -i >/dev/null 2>&1
wineserver -w  # until the server of the set-up has gone,
wineserver -p  # then one that stays up between the suites' many short runs

tally() {  # name, log: prints the suite's tally lines
  local summary
  summary=$(tr -d '\r' <"$2" | grep -E '^\[(==========|  PASSED  |  FAILED  |  SKIPPED ) *\] [0-9]' || true)
  echo "win32: $1: $(echo "$summary" | tr '\n' ' ')"
}
run_suite() {  # name, log, command...: runs one suite, shows its failures
  local name=$1 log=$2
  shift 2
  stamp "$name"
  if "$@" >"$log" 2>&1; then
    tally "$name" "$log"
  else
    failed=1
    tr -d '\r' <"$log" | grep -E -A16 'Failure$' | head -200 || true
    tally "$name" "$log"
    echo "win32: $name FAILED (whole output in $log)"
  fi
  tr -d '\r' <"$log" | grep -E '^\[  SKIPPED \] [A-Za-z].*\(' || true
}

failed=0
run_suite "check_tests.exe under Wine" build-win32/tests/check_tests.log \
  sh -c 'cd build-win32/tests && exec wine ./check_tests.exe'
run_suite "rewrite_tests.exe under Wine" build-win32/tests/rewrite_tests.log \
  sh -c 'cd build-win32/tests && exec wine ./rewrite_tests.exe'
run_suite "cli_tests against the .exe files" build-win32/tests/cli_tests.log \
  env JSON_TEST_TARGET=win32 JSON_TEST_RUNNER=wine \
  JSON_CHECK_PROGRAM="$PWD/build-win32/json-check.exe" \
  JSON_PRETTY_PROGRAM="$PWD/build-win32/json-pretty.exe" \
  JSON_COMPACT_PROGRAM="$PWD/build-win32/json-compact.exe" \
  "$cli_tests"

stamp "done: the Windows part took $(( $(date +%s) - start ))s"
exit "$failed"
