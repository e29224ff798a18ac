#!/usr/bin/env bash
# The 32-bit Windows programs: cross-built with the Debian toolchain
# (i686-w64-mingw32) into build-win32/, then proven under Wine. The unit suites
# run as Windows programs (check_tests.exe, rewrite_tests.exe); the command-line
# suite is the Linux build's own cli_tests, pointed at the .exe files through
# JSON_TEST_RUNNER=wine. The release zip is made with cpack, checked (its
# files, CR LF text, the version resources), unzipped into a fresh folder, and
# the programs run from there on a few files. Any failure fails the step.
# Installs what is missing (the cross compiler, Wine with its 32-bit half);
# where this machine cannot run 32-bit x86 code itself (a kernel or hypervisor
# without it), Wine's 32-bit half runs under qemu-user, registered for i386
# programs with binfmt_misc.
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
.ci/apt-install g++-mingw-w64-i686 googletest wine wine32:i386 wine64 groff-base unzip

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

# ---------------------------------------------------------------- the zip
failed=0
zip_fail() {
  echo "win32: zip: $*"
  failed=1
}
stamp "Windows zip"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win32/CMakeCache.txt)
(cd build-win32 && cpack -G ZIP >/dev/null)
zip=build-win32/json-suite-$version-win32.zip
[ -f "$zip" ] || { echo "win32: cpack made no $zip"; exit 1; }
unzip -l "$zip"
unzipped=build-win32/unzipped
rm -rf "$unzipped"
mkdir "$unzipped"
unzip -q "$zip" -d "$unzipped"
folder=$(cd "$unzipped" && pwd)/json-suite-$version-win32
[ "$(ls "$unzipped")" = "json-suite-$version-win32" ] || zip_fail "holds $(ls "$unzipped"), not one folder"
listing=$(cd "$folder" 2>/dev/null && LC_ALL=C ls | tr '\n' ' ' || true)
# The manual pages as text: json-check's, and the rewriters' one page.
[ "$listing" = "LICENSE.txt README.txt json-check.exe json-check.txt json-compact.exe json-pretty.exe \
json-pretty.txt " ] || zip_fail "the folder holds: $listing"
for text in "$folder"/*.txt; do
  # Every line ends with CR LF, the last one too.
  [ -s "$text" ] && ! grep -q -v $'\r$' "$text" || zip_fail "$(basename "$text") has a line without CR LF"
done
for page in json-check json-pretty; do
  # The manual page as plain text: its sections, no bold or underline escapes.
  grep -q $'^EXIT STATUS\r$' "$folder/$page.txt" && ! grep -q $'[\b\e]' "$folder/$page.txt" \
    || zip_fail "$page.txt is not the rendered manual page"
done
grep -q $'^       json-compact \[file \.\.\.\]\r$' "$folder/json-pretty.txt" \
  || zip_fail "json-pretty.txt does not show json-compact's synopsis"
value() { grep -x -A1 -- "$1" <<<"$resource" | sed -n 2p; }  # of a key in the version resource
for program in json-check json-pretty json-compact; do
  resource=$(strings -el "$folder/$program.exe" || true)
  description=$(value FileDescription)
  echo "win32: $program.exe: ProductName '$(value ProductName)', ProductVersion '$(value ProductVersion)'," \
    "FileVersion '$(value FileVersion)', FileDescription '$description'"
  # The NAME line of its page: the names, among them this program's, " - ",
  # and what they do.
  [ "$(value ProductName)" = json-suite ] && [ "$(value ProductVersion)" = "$version" ] \
    && [ "$(value FileVersion)" = "$version" ] && [[ "$description" == *" - "?* ]] \
    && [[ ", ${description%% - *}, " == *", $program, "* ]] \
    || zip_fail "$program.exe has no version resource of json-suite $version"
done

# ---------------------------------------------------------------- Wine
export WINEPREFIX="$PWD/build-win32/wineprefix" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or HTML engine wanted
cleanup() { wineserver -k 2>/dev/null || true; }
trap cleanup EXIT
stamp "Wine prefix"
wineboot -i >/dev/null 2>&1
wineserver -w  # until the server of the set-up has gone,
wineserver -p  # then one that stays up between the suites' many short runs

# The zip's programs, found through the Windows PATH as the README sets it up,
# on files in a fresh folder: a check, both rewrites, and a read-only file
# (no write bit, which Wine shows as the read-only attribute) that is refused
# and left as it was. Windows programs end their lines with CR LF.
stamp "the zip's programs under Wine"
zip_path=$(winepath -w "$folder")
files=$(cd build-win32 && pwd)/zip-files
rm -rf "$files"
mkdir "$files"
zip_run() {  # STATUS OUTPUT PROGRAM FILE...: the exit status and exact output
  local want_status=$1 want_output=$2 program=$3 output status
  shift 3
  output=$(cd "$files" && WINEPATH=$zip_path wine "$program.exe" "$@"; echo ".$?")
  status=${output##*.}
  output=${output%.*}
  [ "$status" = "$want_status" ] && [ "$output" = "$want_output" ] \
    || zip_fail "$program $*: exit $status, output $(printf %q "$output")"
}
crlf=$'\r\n'
tab=$'\t'
document='{ "a" : [ 1 , true ] }'
printf '%s' "$document" >"$files/a.json"
printf '[1,]' >"$files/bad.json"
zip_run 16 "a.json${crlf}bad.json${crlf}${tab}JSON_ERROR_VALUE_EXPECTED${crlf}" json-check a.json bad.json
zip_run 0 "a.json${crlf}" json-pretty a.json
[ "$(cat "$files/a.json")" = $'{\n    "a" :\n    [\n        1,\n        true\n    ]\n}' ] \
  || zip_fail "json-pretty wrote $(printf %q "$(cat "$files/a.json")")"
zip_run 0 "a.json${crlf}" json-compact a.json
[ "$(cat "$files/a.json")" = '{"a":[1,true]}' ] || zip_fail "json-compact wrote $(cat "$files/a.json")"
printf '%s' "$document" >"$files/read-only.json"
chmod a-w "$files/read-only.json"
zip_run 0 "read-only.json${crlf}${tab}Save I/O error.${crlf}" json-compact read-only.json
[ "$(cat "$files/read-only.json")" = "$document" ] || zip_fail "json-compact changed read-only.json"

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
