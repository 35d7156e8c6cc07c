#!/usr/bin/env bash
# The web-video daemon (quvamkflvd, with the media parser and the plug-in
# daemon) against the ffmpeg program, in one run.
#
#   bench/webvideo_bench.sh [BUILD_DIR]      (default build-bench)
#
# Clips are made here with ffmpeg's test sources: SECONDS long (8), WIDTH x
# HEIGHT (1280x720), with a moving picture under a camera's grain (temporal
# noise: an image that costs an encoder what footage costs it, unlike a
# clean synthetic one), a key frame every second, and sound. Every ffmpeg
# run of the peer runs at the daemon's children's priorities (nice 10, I/O
# best effort 7), so that the comparisons measure the work, not the
# priority, on a machine that is shared.
# 1. Mixed set: 12 clips, 4 needing a remux (H.264 and AAC in MOV, MPEG-TS,
#    AVI; MP3 in AVI), 4 the sound only (H.264 with AC-3, PCM), 4 a full
#    transcode (MPEG-2, MPEG-4 Part 2). The daemon's time from SIGUSR1 until
#    its queue is empty (posters and registration included) against a full
#    transcode of every clip by the ffmpeg program at the daemon's settings,
#    one after the other, as a peer that always transcodes does.
# 2. Remux against full transcode of the same clip: the conversion times
#    the daemon logs for the remux clips, against the ffmpeg program's
#    transcodes of those clips in (1).
# 3. Full transcode: the daemon alone on one MPEG-2 clip, its conversion
#    as it logs it, against the ffmpeg program with the same settings on
#    the same clip (median of 3 each); the whole entry's time is shown too.
# 4. Memory: a 1920x1080 MPEG-2 clip transcoded; the peak resident size of
#    the ffmpeg child (its VmHWM) plus the daemon's largest resident size
#    while a child runs (read every 50 ms).
set -uo pipefail

build=${1:-build-bench}
root=$(cd "$(dirname "$0")/.." && pwd)
flvd=$build/daemons/mkflvd/quvamkflvd
parserd=$build/daemons/mediaparserd/quvamediaparserd
plugind=$build/daemons/plugind/quvaindexplugind
seconds=${SECONDS_LONG:-8}
size=${WIDTH:-1280}x${HEIGHT:-720}
for program in "$flvd" "$parserd" "$plugind"; do
  [ -x "$program" ] || { echo "webvideo_bench.sh: $program not built" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "webvideo_bench.sh: needs ffmpeg" >&2; exit 1; }

work=$(mktemp -d /tmp/quvaidx-webvideobench.XXXXXX)
declare -A pid=()
status=0
# shellcheck source=bench_lib.sh
source "$root/bench/bench_lib.sh"
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

# clip NAME SIZE CODECS...: a clip of the share.
clip() {
  local name=$1 at=$2
  shift 2
  ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=$at:rate=25,noise=alls=8:allf=t" \
    -f lavfi -i "sine=frequency=440" -t "$seconds" -g 25 "$@" "$work/share/$name" \
    </dev/null 2>/dev/null
}
# The daemon's settings for a full transcode (ffmpeg_child.h).
transcode() {  # transcode INPUT OUTPUT
  nice -n 10 ionice -c 2 -n 7 ffmpeg -hide_banner -nostdin -loglevel error -y -i "$1" -map 0:v:0 -map '0:a:0?' -sn -dn \
    -vf "scale=w='if(gte(iw,ih),min(1920,iw),min(1080,iw))':h='if(gte(iw,ih),min(1080,ih),min(1920,ih))':force_original_aspect_ratio=decrease:force_divisible_by=2" \
    -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p -profile:v high \
    -x264-params sliced-threads=1 \
    -c:a aac -b:a 160k -ac 2 -movflags +faststart -f mp4 "$2"
}
# serve ENTRY...: queues the entries, wakes the daemon and waits until its
# queue is empty; prints the milliseconds taken (to 50 ms).
serve() {
  local entry start
  for entry in "$@"; do printf '%s\n' "$entry" >>"$work/flv.queue"; done
  start=$(now)
  kill -USR1 "${pid[flvd]}"
  # The daemon cuts an empty queue to nothing. Looked at with a builtin,
  # 20 times a second: the look costs the machine nothing.
  while [ -s "$work/flv.queue" ]; do sleep 0.05; done
  ms_between "$start" "$(now)"
}
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

mkdir -p "$work/etc" "$work/share"
printf '[bench]\npath = %s\nstatus = 0x20\n' "$work/share" >"$work/etc/shares.conf"
echo "-- clips: $seconds s, $size"
h264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p)
clip remux1.mov "$size" "${h264[@]}" -c:a aac
clip remux2.m2ts "$size" "${h264[@]}" -c:a aac
clip remux3.avi "$size" "${h264[@]}" -c:a libmp3lame
clip remux4.mts "$size" "${h264[@]}" -c:a aac
clip audio1.m2ts "$size" "${h264[@]}" -c:a ac3
clip audio2.avi "$size" "${h264[@]}" -c:a pcm_s16le
clip audio3.mov "$size" "${h264[@]}" -c:a ac3
clip audio4.mp4 "$size" "${h264[@]}" -c:a ac3
clip transcode1.mpg "$size" -c:v mpeg2video -q:v 4 -c:a mp2
clip transcode2.avi "$size" -c:v mpeg4 -q:v 4 -c:a libmp3lame
clip transcode3.mpg "$size" -c:v mpeg2video -q:v 4 -c:a mp2
clip transcode4.avi "$size" -c:v mpeg4 -q:v 4 -c:a pcm_s16le
clips=(remux1.mov remux2.m2ts remux3.avi remux4.mts audio1.m2ts audio2.avi audio3.mov
       audio4.mp4 transcode1.mpg transcode2.avi transcode3.mpg transcode4.avi)

start parser listening "$parserd" --socket "$work/mp.sock" --pidfile "$work/mp.pid"
start plugind listening "$plugind" --socket "$work/pl.sock" --pidfile "$work/pl.pid" \
  --media-parser "$work/mp.sock"
start flvd running "$flvd" --stderr --loglevel 6 --queue "$work/flv.queue" \
  --pidfile "$work/flv.pid" --media-parser "$work/mp.sock" --plugin-socket "$work/pl.sock" \
  --status-file "$work/flv.status"

echo "-- 1. the mixed set through the daemon, against a full transcode of each"
entries=()
for name in "${clips[@]}"; do entries+=("$work/share/$name"); done
daemon_ms=$(serve "${entries[@]}")
made=$(grep -c "made the web copy" "$work/flvd.err")
[ "$made" = 12 ] || { echo "   only $made copies made:" >&2; tail -20 "$work/flvd.err" >&2; status=1; }
declare -A transcode_ms=()
peer_ms=0
for name in "${clips[@]}"; do
  start=$(now)
  transcode "$work/share/$name" "$work/peer.mp4"
  transcode_ms[$name]=$(ms_between "$start" "$(now)")
  peer_ms=$(awk -v a="$peer_ms" -v b="${transcode_ms[$name]}" 'BEGIN { print a + b }')
done
echo "   daemon: $daemon_ms ms; ffmpeg transcoding all: $peer_ms ms"
for kind in remux audio transcode; do
  grep -o "made the web copy of [^ ]* ($kind) in [0-9.]* s" "$work/flvd.err" |
    awk -v k="$kind" '{ s += $(NF - 1); n++ } END { printf "   %-9s %d copies, %.2f s in all\n", k, n, s }'
done
goal "mixed set: daemon / transcode everything (ratio)" \
  "$(awk -v a="$daemon_ms" -v b="$peer_ms" 'BEGIN { print a / b }')" 0.45 at_most

echo "-- 2. remux against a full transcode of the same clip"
worst=
for name in remux1.mov remux2.m2ts remux3.avi remux4.mts; do
  remux_s=$(grep -o "made the web copy of $work/share/$name (remux) in [0-9.]* s" "$work/flvd.err" |
            awk '{ print $(NF - 1) }')
  speedup=$(awk -v t="${transcode_ms[$name]}" -v r="$remux_s" 'BEGIN { r = r < 0.05 ? 0.05 : r; print t / 1000 / r }')
  echo "   $name: remux ${remux_s} s (counted as at least 0.05 s), transcode ${transcode_ms[$name]} ms: ${speedup}x"
  worst=$(awk -v a="${worst:-1e9}" -v b="$speedup" 'BEGIN { print (b < a) ? b : a }')
done
goal "remux faster than a full transcode (times, the worst clip)" "$worst" 20 at_least

echo "-- 3. one full transcode: the daemon against the ffmpeg program"
# The conversion as the daemon logs it (its child's start to the copy in
# place), and the whole entry (description, poster, registration besides).
ours=() whole=() theirs=()
for i in 1 2 3; do
  cp "$work/share/transcode1.mpg" "$work/share/alone$i.mpg"
  whole+=("$(serve "$work/share/alone$i.mpg")")
  ours+=("$(grep -o "made the web copy of $work/share/alone$i.mpg (transcode) in [0-9.]* s" \
            "$work/flvd.err" | awk '{ print $(NF - 1) * 1000 }')")
  start=$(now)
  transcode "$work/share/alone$i.mpg" "$work/peer.mp4"
  theirs+=("$(ms_between "$start" "$(now)")")
done
echo "   daemon's conversion ${ours[*]} ms (whole entry ${whole[*]} ms); ffmpeg ${theirs[*]} ms"
goal "full transcode: daemon / ffmpeg (median of 3)" \
  "$(awk -v a="$(median3 "${ours[@]}")" -v b="$(median3 "${theirs[@]}")" 'BEGIN { print a / b }')" \
  1.1 at_most

echo "-- 4. memory: a 1920x1080 clip transcoded"
clip big.mpg 1920x1080 -c:v mpeg2video -q:v 4 -c:a mp2
printf '%s\n' "$work/share/big.mpg" >>"$work/flv.queue"
kill -USR1 "${pid[flvd]}"
child_peak=0 daemon_rss=0
for _ in $(seq 30000); do
  kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/${pid[flvd]}/status")
  for child in $(cat "/proc/${pid[flvd]}/task/${pid[flvd]}/children" 2>/dev/null); do
    child_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$child/status" 2>/dev/null)
    [ -n "$child_kib" ] && [ "$child_kib" -gt "$child_peak" ] && child_peak=$child_kib
    # The daemon's own size while a child runs.
    [ -n "$kib" ] && [ "$kib" -gt "$daemon_rss" ] && daemon_rss=$kib
  done
  [ -s "$work/flv.queue" ] || break
  sleep 0.05
done
daemon_peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/${pid[flvd]}/status")
echo "   ffmpeg child $((child_peak / 1024)) MiB at most, the daemon meanwhile" \
  "$((daemon_rss / 1024)) MiB at most (its own peak, the poster's decode" \
  "included: $((daemon_peak / 1024)) MiB)"
goal "peak resident size, daemon + child, 1080p (MiB)" \
  "$(( (daemon_rss + child_peak) / 1024 ))" 300 at_most
stop flvd plugind parser
exit $status
