#!/usr/bin/env bash
# The index part of the tour: the whole family at work on a sample share.
#
#   scripts/demo_index.sh BUILD_DIR
#
# Makes a small share (songs with tags, one of them an old ID3v1 tag in
# windows-1251, a Chinese title, photos with EXIF, a video, a name that is
# not UTF-8, an old camcorder's clip), starts the media parser, the
# plug-in and web-video daemons and the index, scan and worker daemons at
# their fixed paths inside a private mount namespace (fresh
# /var/spool, /run and /tmp, and private System V queues), waits for the
# index to fill (`quvaidx index wait`), then searches it, lists a folder
# and shows the status, and asks the web daemon (quvaindexwebd, on a free
# loopback port) what its page would show. Where no namespace can be made
# it says so and shows nothing. Everything is gone when it ends.
#
# With DEMO_BROWSER=DIR (a folder holding journeys.mjs and its
# node_modules), the share also holds a folder of 1,000 photos with their
# thumbnails, an Opus song and a song whose title is markup, and the page's
# journeys run in headless Chromium against the web daemon, with their
# screenshots in DEMO_SCREENSHOTS; the script then exits with their status
# (tests/browser/run.sh).
set -euo pipefail
# shellcheck source=private_paths.sh
source "$(dirname "$0")/private_paths.sh"

if [ "${1:-}" != --inside ]; then
  # --ipc: the task queue between the daemons goes with the namespace.
  DEMO_BUILD_DIR=${1:-} demo_start "$0" "the index daemons" demo-index --ipc \
    tools/quvaidx daemons/mediaparserd/quvamediaparserd \
    daemons/indexd/quvaindexd daemons/scand/quvaindexscand \
    daemons/workerd/quvaindexworkerd daemons/webd/quvaindexwebd \
    daemons/plugind/quvaindexplugind daemons/mkflvd/quvamkflvd -- \
    ffmpeg exiftool python3
fi

work=$2
build=$3
tool=$build/tools/quvaidx
trap demo_stop_daemons EXIT
DEMO_TIMEOUT=70

mount_private_paths demo-index "$work" "$build" "$0"
export QUVA_HOST_ETC=$work/host-etc
share=$work/Multimedia

# --- The sample share --------------------------------------------------
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# song FILE TITLE ARTIST ALBUM: a second of tone with ID3v2 tags.
song() {
  ff -f lavfi -i "sine=frequency=440:duration=1:sample_rate=22050" -ac 1 \
    -c:a libmp3lame -b:a 32k -id3v2_version 4 -metadata title="$2" \
    -metadata artist="$3" -metadata album="$4" "$1"
}
mkdir -p "$share"/{Music/Carols,Photos/2023,Video,Docs} "$QUVA_HOST_ETC"
song "$share/Music/Léa Fontaine - Café au lait.mp3" "Café au lait" \
  "Léa Fontaine" "Matins"
song "$share/Music/Für Elise.mp3" "Für Elise" "Ludwig van Beethoven" "Bagatelles"
song "$share/Music/xuezhongwen.mp3" "学中文歌" "小明" "歌曲"
# An old disk's song: no ID3v2, only an ID3v1 tag whose text is
# windows-1251 bytes, which only the host's code page can read.
ff -f lavfi -i "sine=frequency=330:duration=1:sample_rate=22050" -ac 1 \
  -c:a libmp3lame -b:a 32k -id3v2_version 0 -write_id3v1 0 \
  "$share/Music/Carols/track01.mp3"
python3 - "$share/Music/Carols/track01.mp3" <<'PY'
import sys
def field(text, n): return text.encode("cp1251")[:n].ljust(n, b"\0")
tag = (b"TAG" + field("Щедрик", 30) + field("Хор", 30) +
       field("Колядки", 30) + b"1916" + field("", 30) + bytes([255]))
open(sys.argv[1], "ab").write(tag)
PY
cp "$share/Music/Carols/track01.mp3" "$share/Music/Carols/"$'Caf\xe9 (old disk).mp3'
ff -f lavfi -i testsrc=size=640x480:rate=1 -frames:v 1 "$share/Photos/2023/IMG_0001.jpg"
ff -f lavfi -i testsrc2=size=800x600:rate=1 -frames:v 1 "$share/Photos/2023/IMG_0002.jpg"
exiftool -q -overwrite_original -Make=Canon -Model="EOS 5D" \
  -DateTimeOriginal="2023:05:01 12:00:00" "$share/Photos/2023/IMG_0001.jpg"
ff -f lavfi -i testsrc=size=320x240:rate=10 -t 2 -c:v libx264 -pix_fmt yuv420p \
  -metadata title="Summer holiday" "$share/Video/holiday.mp4"
# An old camcorder's clip that no browser plays: MPEG-4 Part 2 and MP3 in
# AVI, for the web-video daemon.
ff -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "sine=frequency=660" -t 3 \
  -c:v mpeg4 -c:a libmp3lame "$share/Video/camcorder.avi"
echo "Shopping list" >"$share/Docs/notes.txt"
if [ -n "${DEMO_BROWSER:-}" ]; then
  # What the page's journeys need besides: a song this Chromium plays
  # (Opus in Ogg), a title that is markup, and 1,000 photos with their
  # small thumbnails (as the thumbnail daemon names them), and large ones
  # for the photos of 2023.
  ff -f lavfi -i "sine=frequency=523:duration=3" -c:a libopus -b:a 32k \
    -metadata title="Opus tone" "$share/Music/tone.ogg"
  song "$share/Music/hostile.mp3" "<img src=x onerror=alert(1)>" "Mallory" "Markup"
  mkdir -p "$share/Photos/Many"
  ff -f lavfi -i testsrc=size=160x120:rate=1 -frames:v 1 "$work/small.jpg"
  for i in $(seq -w 1 1000); do
    ln "$share/Photos/2023/IMG_0002.jpg" "$share/Photos/Many/P$i.jpg"
    mkdir -p "$share/Photos/Many/.quvameta/P$i.jpg"
    ln "$work/small.jpg" "$share/Photos/Many/.quvameta/P$i.jpg/QUVAPHOTO_THUMB_S.jpg"
  done
  for photo in "$share"/Photos/2023/*.jpg; do
    name=$(basename "$photo")
    mkdir -p "$share/Photos/2023/.quvameta/$name"
    cp "$photo" "$share/Photos/2023/.quvameta/$name/QUVAPHOTO_THUMB_XL.jpg"
    cp "$work/small.jpg" "$share/Photos/2023/.quvameta/$name/QUVAPHOTO_THUMB_S.jpg"
  done
fi
printf '[Multimedia]\npath = %s\nstatus = 0x20\n' "$share" \
  >"$QUVA_HOST_ETC/shares.conf"
printf '[system]\ncode_page = windows-1251\n' >"$QUVA_HOST_ETC/host.conf"

demo_heading "A sample share, marked indexed (status 0x20) in the host's share
database; the host's code page is windows-1251"
(cd "$work" && find Multimedia -type f | LC_ALL=C sort |
  LC_ALL=C sed 's/^/  /; s/\xe9 (old/\\xe9 (old/')
sed 's/^/  /' "$QUVA_HOST_ETC/shares.conf"

# --- The family -----------------------------------------------------------
demo_heading "Start the media parser and the index, scan and worker daemons at
their fixed sockets and pid files (private here); the index database in
the demo's folder"
sbin=$build/daemons
start() {
  local name=$1
  shift
  echo "\$ $(basename "$1") ${*:2}${2:+ }--foreground &"
  "$@" --foreground >"$work/$name.out" 2>"$work/$name.err" &
  DEMO_PIDS+=($!)
}
start mediad "$sbin/mediaparserd/quvamediaparserd"
wait_for 10 test -S /tmp/quvamediaparserd_sock
# Whether a video needs a copy for the web, and the daemon that makes it.
start plugind "$sbin/plugind/quvaindexplugind"
start flvd "$sbin/mkflvd/quvamkflvd"
wait_for 10 test -S /tmp/quvaindexplugind_sock
wait_for 10 test -s /var/run/quvamkflvd.pid
start indexd "$sbin/indexd/quvaindexd" --database "$work/index.db"
wait_for 10 test -S /tmp/quvaindexd_sock
start scand "$sbin/scand/quvaindexscand" --database "$work/index.db"
start workerd "$sbin/workerd/quvaindexworkerd"
wait_for 10 test -S /tmp/quvaindexworkerd_sock
demo_show daemons

demo_heading "Wait until the index is idle: every share scanned, every file
described by the media parser"
demo_show index wait --timeout 60

demo_heading "What the index holds"
demo_show index status

demo_heading "The web-video daemon made a copy of the camcorder's clip that
browsers play (a full transcode: MPEG-4 Part 2 is played by none), and
posters for both videos (the worker daemon queues every video)"
wait_for 30 test ! -s /var/spool/flv_create.queue
demo_show webvideo
(cd "$share/Video/.quvameta" && find . -type f | LC_ALL=C sort | sed 's|^\./|  |')

demo_heading "Search: every word must match; accents and case do not matter"
demo_show search café lea

demo_heading "The Cyrillic title that was windows-1251 bytes on disk"
demo_show search щедрик

demo_heading "A prefix (\"beet\" finds \"Beethoven\"), and Chinese text matched
inside a title"
demo_show search beet
demo_show search 中文

demo_heading "Only one table: photos (whose names match, having no title)"
demo_show search --table photo img

demo_heading "What the index holds in a folder; a name that is not UTF-8 is shown
in the shell's \$'...' quoting, which names the same bytes when pasted back"
demo_show ls "$share/Music/Carols"
demo_show ls "$share/Photos/2023"
demo_show ls --share Multimedia

demo_heading "The same as JSON, for scripts (one folder entry)"
demo_show ls --json --limit 1 "$share/Music"

demo_heading "The shares as the index sees them"
demo_show share list

demo_heading "The web daemon: the page and its JSON API over HTTP, from what
quvaindexd answers (here on a free loopback port; 127.0.0.1:8080 by default)"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start webd "$sbin/webd/quvaindexwebd" --listen "127.0.0.1:$port" \
  --static-dir "$(dirname "$0")/../daemons/webd/page"
wait_for 10 grep -qs running "$work/webd.out"
echo "\$ python3: GET http://127.0.0.1:$port/api/search?q=cafe"
python3 - "http://127.0.0.1:$port/api/search?q=cafe" <<'PY'
import json, sys, urllib.request
reply = json.load(urllib.request.urlopen(sys.argv[1], timeout=10))
for item in reply["items"]:
    print("  /media/%s  %s (%s)" % (item["id"], item.get("title", item["name"]),
                                   item.get("artist", "")))
PY
browser_status=0
if [ -n "${DEMO_BROWSER:-}" ]; then
  demo_heading "The page's journeys in headless Chromium"
  node "$DEMO_BROWSER/journeys.mjs" "http://127.0.0.1:$port" \
    "${DEMO_SCREENSHOTS:-$work}" || browser_status=$?
fi

demo_heading "Stop the family with SIGTERM"
echo "\$ kill -TERM ${DEMO_PIDS[*]}"
kill -TERM "${DEMO_PIDS[@]}"
for pid in "${DEMO_PIDS[@]}"; do wait "$pid" || true; done
DEMO_PIDS=()
demo_show daemons
exit "$browser_status"
