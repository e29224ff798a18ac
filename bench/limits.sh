#!/usr/bin/env bash
# bench/limits.sh [BUILD_DIR] - measures the limits of json-check, json-pretty
# and json-compact that take GiB and minutes, on generated documents, and
# prints them: how a deep document's pretty text grows, how time grows with
# the element count, and the largest files. The limits a test can reach in
# seconds (the nesting limit, files at the 32-bit sizes, a pretty text past 32
# bits) are ctest's. Steps that do not fit the free memory or disk are skipped
# with a message.
#
# BUILD_DIR defaults to build (a Release build). LIMITS_TMP names the directory
# for the scratch files (default: /var/tmp, else /tmp). LIMITS_BIG_MIB sets the
# sizes tried for files that should still work (default: "256 1024").
#
# Each run prints: exit status, the program's message lines (a tab shows as
# \t), wall time and peak resident memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for program in json-check json-pretty json-compact; do
  [ -x "$build/$program" ] || { echo "limits: no $build/$program; build first" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "limits: needs python3 to generate the documents" >&2; exit 2; }
timer=()
[ -x /usr/bin/time ] && timer=(/usr/bin/time -f '%e %M' -o)

parent=${LIMITS_TMP:-}
if [ -z "$parent" ]; then
  parent=/tmp
  [ -d /var/tmp ] && parent=/var/tmp
fi
work=$(mktemp -d "$parent/json-limits.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Free memory and disk, in MiB.
free_memory() { awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo; }
free_disk() { df -Pm "$work" | awk 'NR == 2 { print $4 }'; }

# limits_run LABEL PROGRAM FILE... - one run, reported on one line.
limits_run() {
  local label=$1 program=$2
  shift 2
  local status=0
  if [ ${#timer[@]} -gt 0 ]; then
    "${timer[@]}" "$work/time" "$build/$program" "$@" >"$work/out" 2>&1 || status=$?
  else
    "$build/$program" "$@" >"$work/out" 2>&1 || status=$?
  fi
  local messages
  messages=$( (grep $'^\t' "$work/out" || true) | sed 's/^\t/\\t/' | tr '\n' ' ')
  local measured="(no /usr/bin/time)"
  if [ ${#timer[@]} -gt 0 ]; then
    # The last line: GNU time puts "Command exited with non-zero status" first.
    measured=$(tail -n 1 "$work/time" | awk '{ printf "%.1f s, peak RSS %d MiB", $1, $2 / 1024 }')
  fi
  printf '  %-44s %-12s exit %-3s %-38s %s\n' "$label" "$program" "$status" "${messages:-(none)}" "$measured"
}

# generate KIND ARGUMENTS... > FILE - the documents, written by Python in chunks.
generate() {
  python3 - "$@" <<'PY'
import sys
out = sys.stdout.buffer
kind = sys.argv[1]
if kind == "nest":  # nested empty arrays: depth
    depth = int(sys.argv[2])
    out.write(b"[" * depth + b"]" * depth)
elif kind == "strings":  # an array of 64 KiB strings, spaces after it up to `size` bytes
    size = int(sys.argv[2])
    element = b'"' + b"0123456789abcdef" * 4096
    element = element[:65533] + b'",'
    count = max(1, (size - 2) // len(element))
    out.write(b"[")
    for i in range(count - 1):
        out.write(element)
    out.write(element[:-1] + b"]")
    out.write(b" " * (size - (count * len(element) + 1)))
elif kind == "numbers":  # an array of `count` ones
    count = int(sys.argv[2])
    out.write(b"[" + b"1," * (count - 1) + b"1]")
PY
}

echo "json-suite limits ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(free_memory) MiB memory free, $(free_disk) MiB disk free in $work)"

echo
echo "Pretty text of d nested empty arrays (4 d (d + 1) units, written as as many UTF-8 bytes):"
for depth in 1000 5000 10000; do
  generate nest "$depth" >"$work/pretty-$depth.json"
  limits_run "depth $depth" json-pretty "$work/pretty-$depth.json"
  printf '  %-44s %s bytes written, %s expected\n' "" "$(stat -c %s "$work/pretty-$depth.json")" \
    "$(( 4 * depth * (depth + 1) ))"
  rm -f "$work/pretty-$depth.json"
done

echo
echo "Many elements (an array of n ones; its pointer vector doubles as it fills, so the time"
echo "grows as n):"
for count in 1000000 4000000 8000000 16000000; do
  generate numbers "$count" >"$work/numbers.json"
  limits_run "$count elements" json-check "$work/numbers.json"
  if [ "$count" -eq 1000000 ]; then
    limits_run "$count elements" json-compact "$work/numbers.json"
  fi
done
rm -f "$work/numbers.json"

echo
echo "Large files (an array of 64 KiB strings, exactly the size given; the file's bytes, its UTF-16 text"
echo "and the tree are held at once; the UTF-16 text of about 2^31 ASCII bytes or more passes 32 bits):"
# Rough needs in MiB per MiB of file: json-check holds the bytes, the text and
# the tree; a rewriter also the built text and its UTF-8 encoding.
big=$work/big.json
for mib in ${LIMITS_BIG_MIB:-256 1024} 2048; do
  size=$(( mib << 20 ))
  need_memory=$(( mib * 10 ))
  need_disk=$(( mib * 3 ))
  if [ "$mib" -eq 2048 ]; then
    need_memory=$(( mib * 2 + 512 ))  # only the file's bytes are held before the decoding fails
    need_disk=$(( mib + 64 ))
  fi
  if [ "$(free_memory)" -lt "$need_memory" ] || [ "$(free_disk)" -lt "$need_disk" ]; then
    echo "  $mib MiB: skipped (needs about $need_memory MiB memory and $need_disk MiB disk;" \
      "$(free_memory) MiB and $(free_disk) MiB free)"
    continue
  fi
  generate strings "$size" >"$big"
  actual=$(stat -c %s "$big")
  limits_run "$mib MiB ($actual bytes)" json-check "$big"
  limits_run "$mib MiB, rewritten" json-compact "$big"
  limits_run "$mib MiB, rewritten" json-pretty "$big"
  printf '  %-44s %s bytes after json-pretty\n' "" "$(stat -c %s "$big")"
  rm -f "$big"
done
