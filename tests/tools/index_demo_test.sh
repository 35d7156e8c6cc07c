#!/usr/bin/env bash
# The tool against the real index family: runs the index demo (the media
# parser and the index, scan and worker daemons on a sample share, in a
# private mount namespace) and checks what the tool answered there.
#   index_demo_test.sh BUILD_DIR
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$out" >&2; exit 1; }
bash "$(dirname "$0")/../../scripts/demo_index.sh" "$1" >"$out" 2>&1 ||
  fail "the demo ended with status $?"
if grep -q '^(skipped\|^(the index daemons are not built\|^(no ' "$out"; then
  cat "$out"
  exit 0
fi
! grep -q 'exit status [1-9]' "$out" || fail "a command failed"
for text in "controld  yes" "scand     yes" "workerd   yes" "idle after " \
  "Index:     idle" "music  Café au lait  Léa Fontaine  Matins" \
  "music  Щедрик  Хор     Колядки" "Ludwig van Beethoven" "学中文歌" \
  "photo  IMG_0001.jpg" "\$'Caf\\xe9 (old disk).mp3'  (not described: " \
  "2023-05-01 12:00:00" "Multimedia  yes      ready     10" \
  "1 transcode copies made; 1 played as they were" "camcorder.avi/QUVAPHOTO_FILM_H264.mp4" \
  "holiday.mp4/QUVAPHOTO_THUMB_XL.jpg"; do
  grep -qF -- "$text" "$out" || fail "the demo did not show '$text'"
done
echo "index demo check passed"
