#!/usr/bin/env bash
# Valgrind memcheck over the three programs, built in build-memcheck on the C
# library's heap (Valgrind sees every block there; the blocks of our
# own heap it would not see one by one): the test documents (records
# with escapes and non-ASCII text, a deep catalog, numerals) and parsing cases
# of every kind (surrogates, ill-formed UTF-8, an infinity, an invalid
# document), the documents below JSON_EXTRA_CORPUS up to 256 KB when it is
# set, and a missing path, with the rewriters on copies in a temporary
# directory. Fails on any memory error, on any leaked
# block, and when a program under Valgrind prints or exits otherwise than it
# does without it.
#
# Environment: BUILD_DIR (default: build-memcheck, made here when it is that
# one), JSON_EXTRA_CORPUS (optional).
set -euo pipefail
cd "$(dirname "$0")/../.."

.ci/apt-install valgrind

build=${BUILD_DIR:-build-memcheck}
if [ -z "${BUILD_DIR:-}" ]; then
  rm -rf "$build"
  cmake -S . -B "$build" -DJSON_SYSTEM_HEAP=ON -DJSON_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 bench/generate.py documents "$work/documents"
conformance=tests/data/JSONTestSuite/test_parsing
files=(
  "$work/documents/records.json"
  "$work/documents/catalog.json"
  "$work/documents/numerals.json"
  "$conformance/y_string_null_escape.json"
  "$conformance/y_string_surrogates_U+1D11E_MUSICAL_SYMBOL_G_CLEF.json"
  "$conformance/i_string_lone_second_surrogate.json"
  "$conformance/i_string_invalid_utf-8.json"
  "$conformance/i_number_huge_exp.json"
  "$conformance/n_structure_unclosed_object.json"
)
if [ -n "${JSON_EXTRA_CORPUS:-}" ]; then
  mapfile -t extra < <(find "$JSON_EXTRA_CORPUS" -type f -name '*.json' ! -name '[yni]_*' -size -257k | sort)
  files+=("${extra[@]}")
fi
for file in "${files[@]}"; do
  [ -f "$file" ] || { echo "memcheck: missing file $file" >&2; exit 1; }
done

# An exit status no program uses, so a Valgrind error cannot pass for one.
valgrind_error=99
failed=0

# memcheck_run PROGRAM DIRECTORY ARGUMENTS... - runs PROGRAM once natively on
# fresh copies and once under Valgrind on fresh copies, and compares.
memcheck_run() {
  local program=$1 directory=$2
  shift 2
  local name
  name=$(basename "$program")
  local native=$work/native valgrind_dir=$work/valgrind
  local native_status=0 status=0
  rm -rf "$native" "$valgrind_dir"
  cp -r "$directory" "$native"
  cp -r "$directory" "$valgrind_dir"
  (cd "$native" && "$program" "$@" >"$work/native.out") || native_status=$?
  (cd "$valgrind_dir" && valgrind --quiet --error-exitcode=$valgrind_error --leak-check=full \
    --show-leak-kinds=all --errors-for-leak-kinds=all --log-file="$work/valgrind.log" \
    "$program" "$@" >"$work/valgrind.out") || status=$?
  if [ "$status" -eq "$valgrind_error" ] || [ -s "$work/valgrind.log" ]; then
    echo "memcheck: $name: Valgrind reported errors:" >&2
    head -n 60 "$work/valgrind.log" >&2
    failed=1
  elif [ "$status" -ne "$native_status" ] || ! cmp -s "$work/native.out" "$work/valgrind.out"; then
    echo "memcheck: $name: under Valgrind it exited $status (natively $native_status) or printed otherwise" >&2
    diff "$work/native.out" "$work/valgrind.out" | head -n 20 >&2 || true
    failed=1
  elif ! diff -r -q "$native" "$valgrind_dir" >/dev/null; then
    echo "memcheck: $name: the files it rewrote differ from the native run" >&2
    failed=1
  else
    echo "memcheck: $name: clean (exit status $status, $(grep -c -v $'^\t' "$work/valgrind.out") files)"
  fi
}

inputs=$work/inputs
mkdir -p "$inputs"
names=()
for file in "${files[@]}"; do
  # Numbered: the extra corpus may hold names the generated documents have.
  name=$(printf '%02d-%s' "${#names[@]}" "$(basename "$file")")
  cp "$file" "$inputs/$name"
  names+=("$name")
done
names+=("no-such-file.json")

for program in json-check json-pretty json-compact; do
  memcheck_run "$(cd "$build" && pwd)/$program" "$inputs" "${names[@]}"
done
exit $failed
