#!/usr/bin/env bash
# The rewriters on a real, nearly full filesystem: a small tmpfs mounted for
# this step and filled until only a few pages are left. A rewrite whose new
# text does not fit must print "\tSave I/O error.\n" and leave the file byte
# for byte as it was; one that fits must rewrite it completely; no temporary
# file may be left and the free space must be what it was; the exit status
# follows the run-status rules. Needs root and a working mount: elsewhere it
# says why it skips and succeeds. JSON_PROGRAM_DIR picks the programs'
# directory (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."

programs=$(cd "${JSON_PROGRAM_DIR:-build}" 2>/dev/null && pwd) || { echo "fullfs: no ${JSON_PROGRAM_DIR:-build}/; build first"; exit 1; }
for program in json-pretty json-compact; do
  [ -x "$programs/$program" ] || { echo "fullfs: $programs/$program is missing; build first"; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "fullfs: skipped, mounting a tmpfs needs root"
  exit 0
fi

work=$(mktemp -d)
mountpoint="$work/mnt"
mounted=0
cleanup() {
  cd /
  if [ "$mounted" -eq 1 ]; then
    umount "$mountpoint" 2>/dev/null || umount -l "$mountpoint" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM  # through the EXIT trap, so the tmpfs is unmounted
mkdir "$mountpoint"
if ! mount -t tmpfs -o size=1m,mode=0755 json-fullfs "$mountpoint" 2>/dev/null; then
  echo "fullfs: skipped, this machine does not let us mount a tmpfs"
  exit 0
fi
mounted=1

# The documents. big.json grows about fourfold when pretty-printed; wide.json
# is spaced out and shrinks under json-compact, but its new text still needs
# more pages than are free beside the old one; fits.json needs one page.
mkdir "$work/original"
python3 - "$work/original" <<'PY'
import json, sys
out = sys.argv[1]
items = [{"id": i, "tags": ["a", "b"], "ok": True, "name": "caf\u00e9 %d" % i} for i in range(500)]
open(out + "/big.json", "w", encoding="utf-8").write(json.dumps(items, separators=(",", ":"), ensure_ascii=False))
rows = [{"row": i, "values": [i, i * 2, i * 3], "note": "\u4e16\u754c"} for i in range(300)]
open(out + "/wide.json", "w", encoding="utf-8").write(json.dumps(rows, indent=8, ensure_ascii=False) + "\n")
open(out + "/fits.json", "w").write('{ "a" : [ 1 , true ] }')
open(out + "/bad.json", "w").write('{"a" 1}')
PY

# What each program writes when there is room, from copies elsewhere.
for program in json-pretty json-compact; do
  mkdir "$work/$program"
  cp "$work/original/"* "$work/$program/"
  (cd "$work/$program" && "$programs/$program" big.json wide.json fits.json >/dev/null) || true
done

failures=0
fail() {
  echo "fullfs: FAILED: $*"
  failures=$((failures + 1))
}
free_bytes() { df --output=avail -B1 "$mountpoint" | tail -1 | tr -d ' '; }
pages() { echo $(( ($(stat -c %s "$1") + 4095) / 4096 * 4096 )); }

# Puts the originals back and fills the rest of the filesystem, leaving
# `reserve` bytes free.
reserve=8192
fill() {
  find "$mountpoint" -mindepth 1 -delete
  cp "$work/original/"* "$mountpoint/"
  dd if=/dev/zero of="$mountpoint/filler" bs=4096 2>/dev/null || true  # stops at "no space left"
  truncate -s "-$reserve" "$mountpoint/filler"
}

# run NAME PROGRAM EXPECTED_EXIT EXPECTED_OUTPUT FILE=STATE... where STATE is
# "kept" (byte for byte the original) or "rewritten" (the program's text).
run() {
  local name=$1 program=$2 expected_exit=$3 expected_output=$4
  shift 4
  local files=() states=() pair
  for pair in "$@"; do
    files+=("${pair%%=*}")
    states+=("${pair#*=}")
  done
  local listing_before free_before output exit_code=0
  listing_before=$(ls -A "$mountpoint")
  free_before=$(free_bytes)
  output=$(cd "$mountpoint" && "$programs/$program" "${files[@]}") || exit_code=$?
  output+=$'\n'  # $(...) drops the final line feed
  local expected
  expected=$(printf '%b' "$expected_output")$'\n'
  [ "$output" = "$expected" ] || fail "$name: output $(printf '%q' "$output"), expected $(printf '%q' "$expected")"
  [ "$exit_code" -eq "$expected_exit" ] || fail "$name: exit $exit_code, expected $expected_exit"
  # Every case starts from the originals; tmpfs hands out whole pages.
  local i expected_free=$free_before
  for i in "${!files[@]}"; do
    local file=${files[$i]} state=${states[$i]} reference
    if [ "$state" = kept ]; then reference="$work/original/$file"; else reference="$work/$program/$file"; fi
    expected_free=$((expected_free + $(pages "$work/original/$file") - $(pages "$reference")))
    if ! cmp -s "$mountpoint/$file" "$reference"; then
      if cmp -s "$mountpoint/$file" "$work/original/$file" || cmp -s "$mountpoint/$file" "$work/$program/$file"; then
        fail "$name: $file is whole but not $state"
      else
        fail "$name: $file is damaged ($(stat -c %s "$mountpoint/$file") bytes)"
      fi
    fi
  done
  [ "$(ls -A "$mountpoint")" = "$listing_before" ] || fail "$name: files left behind: $(ls -A "$mountpoint" | tr '\n' ' ')"
  [ "$(free_bytes)" -eq "$expected_free" ] || fail "$name: $(free_bytes) bytes free, expected $expected_free"
  echo "fullfs: $name: exit $exit_code, $(( free_before / 1024 )) KiB free before, $(( $(free_bytes) / 1024 )) after"
}

fill
free=$(free_bytes)
big_pretty=$(stat -c %s "$work/json-pretty/big.json")
wide_compact=$(stat -c %s "$work/json-compact/wide.json")
echo "fullfs: $free bytes free; big.json pretty needs $big_pretty, wide.json compact needs $wide_compact"
# Guards on the set-up itself, so the cases below mean what they say.
[ "$free" -le $((reserve + 4096)) ] || fail "the filesystem did not fill: $free bytes free"
[ "$big_pretty" -gt "$free" ] && [ "$wide_compact" -gt "$free" ] || fail "the documents fit after all"
cmp -s "$work/original/wide.json" "$work/json-compact/wide.json" && fail "json-compact left wide.json as it was"

run "pretty, no room, then room" json-pretty 0 'big.json\n\tSave I/O error.\nfits.json' \
  big.json=kept fits.json=rewritten
fill
run "pretty, room, then no room" json-pretty 0 'fits.json\nbig.json\n\tSave I/O error.' \
  fits.json=rewritten big.json=kept
fill
run "compact, no room, parse failure last" json-compact 14 \
  'wide.json\n\tSave I/O error.\nfits.json\nbad.json\n\tErrorenous.' \
  wide.json=kept fits.json=rewritten bad.json=kept
fill
run "compact, parse failure, then no room" json-compact 14 'bad.json\n\tErrorenous.\nwide.json\n\tSave I/O error.' \
  bad.json=kept wide.json=kept

# With the filler gone there is room: the same files are rewritten whole.
rm -f "$mountpoint/filler"
run "pretty with room" json-pretty 0 'big.json\nwide.json' big.json=rewritten wide.json=rewritten
find "$mountpoint" -mindepth 1 -delete
cp "$work/original/"* "$mountpoint/"
run "compact with room" json-compact 0 'wide.json\nbig.json' wide.json=rewritten big.json=rewritten

if [ "$failures" -ne 0 ]; then
  echo "fullfs: $failures check(s) failed"
  exit 1
fi
echo "fullfs: all checks passed"
