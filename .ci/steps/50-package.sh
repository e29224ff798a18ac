#!/usr/bin/env bash
# The Debian package: builds a Release tree in build-package, makes the .deb
# with cpack, checks its metadata and has lintian check the rest (any error or
# warning fails, and so does a missing hardening feature), installs it, checks
# the installed programs with hardening-check and runs them from PATH on a
# small file, finds the manual pages with man (json-compact's is a link to the
# rewriters' page, json-pretty's), removes the package and checks
# that nothing of it is left. Runs as root from the project root. A json-suite
# package left installed by an interrupted earlier run is purged first, and the
# package is purged again on every way out.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
# Wait for the package database instead of failing when another apt holds it.
apt_options=(-y -qq -o DPkg::Lock::Timeout=600)

.ci/apt-install dpkg-dev file groff-base man-db
# devscripts for hardening-check, without the build environment it recommends.
.ci/apt-install --no-install-recommends -- lintian devscripts

package=json-suite
fail() { echo "50-package: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; }
purge() { apt-get purge "${apt_options[@]}" "$package" >/dev/null; }

work=$(mktemp -d)
cleanup() {
  if installed; then purge || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
if installed; then purge; fi

rm -rf build-package
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DJSON_TESTS=OFF >/dev/null
cmake --build build-package -j"$(nproc)" >/dev/null
(cd build-package && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/CMakeCache.txt)
debs=(build-package/"${package}"_"${version}"_*.deb)
[ -f "${debs[0]}" ] || fail "no ${package}_${version}_*.deb in build-package"
deb=$(realpath "${debs[0]}")

# A start binds every symbol a program imports, in every library it loads
# (-z now): each program loads the C library alone (no libm, no loader of its
# own, no C++ run-time), so that a run on a small file costs what a C tool's
# does.
for program in json-check json-pretty json-compact; do
  needed=$(readelf -d "build-package/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
  [ "$needed" = "libc.so.6 " ] || fail "$program loads '$needed', not the C library alone"
done

# Fortification is checked in the build's flags: hardening-check (like
# lintian, whose tag the package overrides) looks for checked (_chk) calls, and
# no call of the programs needs one.
for target in platform suite mem_backend mem_heap mem_page json-check json-pretty json-compact; do
  grep -q -- '-D_FORTIFY_SOURCE=2' "build-package/CMakeFiles/$target.dir/flags.make" \
    || fail "$target is not built with -D_FORTIFY_SOURCE=2"
done

# Metadata: name, version, maintainer, section, and dependencies that
# dpkg-shlibdeps found (the programs load only the C library: the C++
# run-time libraries are linked in).
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
grep -Eqx '[^<>]+ <[^<>@ ]+@[^<>@ ]+>' <<<"$(field Maintainer)" || fail "Maintainer is '$(field Maintainer)'"
grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' <<<"$(field Depends)" || fail "Depends is '$(field Depends)', not from dpkg-shlibdeps"
! grep -Eq 'libstdc|libgcc' <<<"$(field Depends)" || fail "Depends is '$(field Depends)': a library that is linked in"
[ -n "$(field Description)" ] || fail "no Description"
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/bin/json-check ./usr/bin/json-pretty ./usr/bin/json-compact \
            ./usr/share/man/man1/json-check.1.gz ./usr/share/man/man1/json-pretty.1.gz \
            ./usr/share/man/man1/json-compact.1.gz ./usr/share/doc/$package/copyright \
            ./usr/share/doc/$package/changelog.gz; do
  grep -qx -- "$path" <<<"$contents" || fail "$path is not in the package"
done
# Test data never ships: no JSON document, no JSONTestSuite file.
! grep -Eq '\.json$|JSONTestSuite' <<<"$contents" || fail "the package holds test data"
link=$(dpkg-deb -c "$deb" | awk '$6 == "./usr/share/man/man1/json-compact.1.gz" { print $1 " " $8 }')
[ "$link" = "lrwxrwxrwx json-pretty.1.gz" ] || fail "json-compact.1.gz is not a link to json-pretty.1.gz: '$link'"
# The newest changelog entry is this version's (lintian does not compare them).
entry=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/$package/changelog.gz | gzip -dc | head -n 1)
[[ "$entry" == "$package ($version) "* ]] || fail "the changelog begins with '$entry', not version $version"
dpkg -I "$deb"

# lintian: no error, no warning, and none of the informational tags of a
# missing hardening feature or of a section a stripped program should not have.
lintian_status=0
lintian_output=$(lintian --display-info "$deb" 2>/dev/null) || lintian_status=$?
echo "lintian $(dpkg-query -W -f='${Version}' lintian) on $(basename "$deb"): ${lintian_output:-no tags}"
if grep -E '^[EW]: |: hardening-no-|: binary-has-unneeded-section' <<<"$lintian_output" >/dev/null; then
  fail "lintian rejects the package"
fi
[ "$lintian_status" -eq 0 ] || fail "lintian exits with $lintian_status"

# Minimal Debian images tell dpkg not to unpack manual pages and documents
# (path-exclude in /etc/dpkg/dpkg.cfg.d/). Options given on dpkg's command line
# come after its configuration files and the last matching pattern wins, so
# these take this package's pages and documents back in for this installation
# only; the configuration of the machine is left alone.
apt-get install "${apt_options[@]}" \
  -o "DPkg::Options::=--path-include=/usr/share/man/man1/json-*" \
  -o "DPkg::Options::=--path-include=/usr/share/doc/${package}/*" \
  "$deb" >/dev/null
installed || fail "the package did not install"

# The installed programs, found through PATH, from another directory.
cd "$work"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
for program in json-check json-pretty json-compact; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program on PATH"
  grep -q 'ELF.*, stripped' <<<"$(file -b "/usr/bin/$program")" || fail "/usr/bin/$program is not a stripped program"
done
# A program can carry the CET marker only when every object linked into it
# does; the C library's start files of Debian 12 have none, so there no
# program passes the control-flow test whatever its own code. It is skipped
# only where those files lack the marker.
hardening_options=()
if ! readelf -n "$(c++ -print-file-name=Scrt1.o)" | grep -q 'x86 feature: IBT'; then
  hardening_options+=(--nocfprotection)
fi
hardening_options+=(--nofortify)
hardening-check "${hardening_options[@]}" /usr/bin/json-check /usr/bin/json-pretty /usr/bin/json-compact \
  || fail "hardening-check fails on the installed programs"
expect() {  # expect STATUS OUTPUT COMMAND...: the command's exit status and output
  local want_status=$1 want_output=$2 output status=0
  shift 2
  output=$("$@") || status=$?
  [ "$status" = "$want_status" ] || fail "$* exits with $status, not $want_status"
  [ "$output" = "$want_output" ] || fail "$* prints '$output', not '$want_output'"
}
tab=$'\t'
newline=$'\n'
printf '{ "a" : [ 1 , true ] }' > a.json
printf '[1,]' > bad.json
expect 0 "a.json" json-check a.json
expect 16 "bad.json${newline}${tab}JSON_ERROR_VALUE_EXPECTED" json-check bad.json
expect 0 "a.json" json-pretty a.json
[ "$(cat a.json)" = $'{\n    "a" :\n    [\n        1,\n        true\n    ]\n}' ] \
  || fail "json-pretty wrote '$(cat a.json)'"
expect 0 "a.json" json-compact a.json
[ "$(cat a.json)" = '{"a":[1,true]}' ] || fail "json-compact wrote '$(cat a.json)'"
expect 16 "bad.json${newline}${tab}Errorenous." json-pretty bad.json
[ "$(cat bad.json)" = '[1,]' ] || fail "json-pretty changed bad.json"

# The manual pages: found by man, and rendered from where they are installed
# without a warning; json-compact's name leads to the rewriters' page, whose
# NAME line names it.
for program in json-check json-pretty json-compact; do
  file=$program
  [ "$program" != json-compact ] || file=json-pretty
  page=$(man -w "$program") || fail "man -w $program finds no page"
  [ "$page" = "/usr/share/man/man1/$file.1.gz" ] || fail "man -w $program gives $page"
  warnings=$(MANWIDTH=80 man --warnings -l "/usr/share/man/man1/$program.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $program warns: $warnings"
  shown=$(MANWIDTH=80 man "$program" 2>/dev/null)
  grep -q '^EXIT STATUS' <<<"$shown" || fail "man $program shows no EXIT STATUS"
  grep -A1 '^NAME' <<<"$shown" | grep -Eq "(^| )${program}[, ]" || fail "the NAME of man $program does not name it"
done
grep -qx "/usr/share/doc/$package/README.md" <<<"$(dpkg -L "$package")" || fail "README.md is not installed"
cd - >/dev/null

# Removal leaves nothing of the package behind.
purge
! installed || fail "the package is still installed"
for program in json-check json-pretty json-compact; do
  ! command -v "$program" >/dev/null || fail "$program is still on PATH"
  [ ! -e "/usr/share/man/man1/$program.1.gz" ] || fail "the page of $program is still there"
done
[ ! -e "/usr/share/doc/$package" ] || fail "/usr/share/doc/$package is still there"
echo "50-package: $(basename "$deb") built, installed, run and removed"
