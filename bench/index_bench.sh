#!/usr/bin/env bash
# The index family (quvaindexd, quvaindexscand, quvaindexworkerd and the
# media parser) measured against MiniDLNA, against the media parser alone,
# against find, and on large synthetic indexes, in one run.
#
#   bench/index_bench.sh [BUILD_DIR]      (default build-bench)
#
# 1. First index. A tree of FOLDERS folders (10 groups) each holding every
#    media fixture (tests/mediaparserd/make_fixtures.sh) hard-linked COPIES
#    times: 100 x 27 x 8 = 21,600 files by default. Timed from the start of
#    the three daemons (the media parser already running) to `quvaidx index
#    wait` returning; per file against the media parser asked alone about
#    the same files from as many threads as the worker daemon has (4), and
#    against MiniDLNA's initial scan of the same tree (`minidlnad -R`, in a
#    private network namespace, timed from its log's "Scanning" line to
#    "Scanning ... finished", as bench/mediaparser_bench.sh does). MiniDLNA
#    indexes only some of the fixtures' kinds, so the goal is taken on a
#    second tree of just those (found in MiniDLNA's database after a scan of
#    one of each fixture), laid out alike: the same files on both sides.
# 2. Restart. The family stopped and started again over the unchanged tree:
#    time to idle against `find` over the tree (median of 3), and the worker
#    daemon must have parsed nothing.
# 3. Walk. A tree of WALK_FILES empty files named as other (not media)
#    files, 1,000 to a folder: first index and restart as above, and each
#    daemon's peak resident size (VmHWM).
# 4. Queries. For each size in SYNTHETIC, a synthetic index made by
#    `quvaidx_index_bench fill` (see bench/index_bench.cc for how), served
#    by quvaindexd alone: database bytes per item, REQUESTS requests of each
#    kind through the socket (p50, p99), and quvaindexd's peak resident size.
#
# 5. Live. The family over a share of its own that it watches: LIVE_COPIES
#    files copied into it one by one, each timed from its close until a
#    search finds it (`quvaidx_index_bench live`: p50, p99); a folder of
#    RENAME_FILES indexed files renamed, timed until it is listed under its
#    new name, and the media parses meanwhile counted (none expected);
#    IDLE_S seconds of no change, the CPU time of the whole family in them;
#    a burst of BURST changes within 10 s (creations, modifications,
#    deletions, renames across 20 folders), timed from its end until the
#    index holds exactly the files on disk (read from the database with
#    sqlite3, polled every 0.2 s).
#
# Environment: FOLDERS (100), COPIES (8), WALK_FILES (1000000; 0 skips),
# SYNTHETIC ("100000 1000000"), REQUESTS (2000), LIVE (1; 0 skips),
# LIVE_COPIES (200), RENAME_FILES (10000), IDLE_S (60), BURST (10000),
# SCAND_OPTIONS (more options for the scan daemon, e.g. "--watch-method
# inotify" to measure the live index without fanotify), INDEX_BENCH_DIR
# (where the
# trees go, default /tmp). Everything lives in one temporary folder, removed
# on exit, and every daemon started is stopped, however the script ends.
set -uo pipefail

build=${1:-build-bench}
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$build/bench/quvaidx_index_bench
tool=$build/tools/quvaidx
indexd=$build/daemons/indexd/quvaindexd
scand=$build/daemons/scand/quvaindexscand
workerd=$build/daemons/workerd/quvaindexworkerd
parserd=$build/daemons/mediaparserd/quvamediaparserd
folders=${FOLDERS:-100}
copies=${COPIES:-8}
walk_files=${WALK_FILES:-1000000}
synthetic=${SYNTHETIC:-100000 1000000}
requests=${REQUESTS:-2000}
for program in "$bench" "$tool" "$indexd" "$scand" "$workerd" "$parserd"; do
  [ -x "$program" ] || { echo "index_bench.sh: $program not built" >&2; exit 1; }
done

work=$(mktemp -d "${INDEX_BENCH_DIR:-/tmp}/quvaidx-indexbench.XXXXXX")
declare -A pid=()
minidlna_pid=
cleanup() {
  local name
  for name in "${!pid[@]}"; do kill "${pid[$name]}" 2>/dev/null; done
  for name in "${!pid[@]}"; do wait "${pid[$name]}" 2>/dev/null; done
  [ -n "$minidlna_pid" ] && kill "$minidlna_pid" 2>/dev/null && wait "$minidlna_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
status=0
# shellcheck source=bench_lib.sh
source "$root/bench/bench_lib.sh"

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/${pid[$1]}/status"; }
# cpu_s NAME: user and system CPU seconds the daemon used so far.
cpu_s() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' \
    "/proc/${pid[$1]}/stat"
}

# family DB: starts the three daemons of the index on database DB.
family() {
  start indexd listening "$indexd" --socket "$work/indexd.sock" --pidfile "$work/indexd.pid" \
    --database "$1" --scand-pidfile "$work/scand.pid" --workerd-pidfile "$work/workerd.pid"
  # shellcheck disable=SC2086 # SCAND_OPTIONS: words, e.g. --watch-method inotify
  start scand listening "$scand" --socket "$work/scand.sock" --pidfile "$work/scand.pid" \
    --database "$1" --index-socket "$work/indexd.sock" ${SCAND_OPTIONS:-}
  start workerd listening "$workerd" --socket "$work/workerd.sock" --pidfile "$work/workerd.pid" \
    --index-socket "$work/indexd.sock" --media-parser "$work/mp.sock" \
    --plugin-socket "$work/no-plugind.sock" --thumb-queue "$work/thumb.queue" \
    --thumb-pidfile "$work/no-thumb.pid" --web-queue "$work/web.queue" \
    --web-pidfile "$work/no-web.pid"
}
wait_idle() {
  "$tool" index wait --socket "$work/indexd.sock" --timeout 3600 >/dev/null ||
    { echo "index_bench.sh: the index did not become idle" >&2; status=1; }
}
# json_field KEY.KEY...: reads a value from the JSON on standard input.
json_field() {
  python3 -c 'import json, sys
v = json.load(sys.stdin)
for k in sys.argv[1].split("."): v = v[k]
print(v)' "$1"
}
index_status() { "$tool" index status --json --socket "$work/indexd.sock"; }
worker_work() {
  "$tool" send --socket "$work/workerd.sock" '{"command":"STATUS"}' |
    python3 -c 'import json, sys; s = json.load(sys.stdin); print(s["parsed"] + s["failed"])'
}
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
# find_ms TREE [PRINTF]: median of 3 runs of find over TREE (after one to
# warm the cache), printing each entry's PRINTF when given.
find_ms() {
  local t=() i a args=("$1")
  [ -n "${2:-}" ] && args+=(-printf "$2")
  find "${args[@]}" >/dev/null
  for i in 1 2 3; do
    a=$(now); find "${args[@]}" >/dev/null; t+=("$(ms_between "$a" "$(now)")")
  done
  median3 "${t[@]}"
}
# What a restart must read of each entry to see a changed file: size,
# modification and change times, inode. A plain find reads no inode at all.
stat_format='%s %T@ %C@ %i\n'


# index_tree TREE LABEL: first index and restart of TREE; sets first_ms,
# restart_ms, files.
index_tree() {
  local tree=$1 label=$2 db=$work/db-$2/index.db a b
  printf '[bench]\npath = %s\nstatus = 0x20\n' "$tree" >"$work/etc/shares.conf"
  local parser_cpu
  parser_cpu=$(cpu_s parser)
  a=$(now)
  family "$db"
  wait_idle
  b=$(now)
  first_ms=$(ms_between "$a" "$b")
  files=$(index_status | json_field files)
  echo "-- $label: first index of $files files: $first_ms ms"
  echo "   failed: $(index_status | json_field states.failed)," \
       "database $(index_status | json_field database.bytes) bytes"
  printf '   peak RSS (KiB): quvaindexd %s, quvaindexscand %s, quvaindexworkerd %s\n' \
    "$(peak_kib indexd)" "$(peak_kib scand)" "$(peak_kib workerd)"
  printf '   CPU (s): quvaindexd %s, quvaindexscand %s, quvaindexworkerd %s, media parser %s\n' \
    "$(cpu_s indexd)" "$(cpu_s scand)" "$(cpu_s workerd)" \
    "$(awk -v a="$parser_cpu" -v b="$(cpu_s parser)" 'BEGIN { printf "%.2f", b - a }')"
  rss_max=$(printf '%s\n' "$(peak_kib indexd)" "$(peak_kib scand)" "$(peak_kib workerd)" |
    sort -n | tail -1)
  stop workerd scand indexd
  a=$(now)
  family "$db"
  wait_idle
  b=$(now)
  restart_ms=$(ms_between "$a" "$b")
  parsed_again=$(worker_work)
  stop workerd scand indexd
  find_median=$(find_ms "$tree")
  find_stat_median=$(find_ms "$tree" "$stat_format")
  echo "   restart to idle: $restart_ms ms, files parsed again: $parsed_again;" \
       "find over the tree: $find_median ms, with each entry's stat:" \
       "$find_stat_median ms (medians of 3)"
  [ "$parsed_again" = 0 ] || { echo "   the restart parsed files" >&2; status=1; }
}

echo "== the index family (machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
mkdir -p "$work/etc"
printf '[system]\ncode_page = windows-1251\n' >"$work/etc/host.conf"
fixtures=$build/media-fixtures
bash "$root/tests/mediaparserd/make_fixtures.sh" "$fixtures" >/dev/null || exit 1
tree=$work/tree
# link_or_copy FILE TARGET: a hard link where the file system allows one.
link_or_copy() { ln "$1" "$2" 2>/dev/null || cp "$1" "$2"; }
# lay_out TREE NAME...: FOLDERS folders (10 groups) under TREE, each holding
# COPIES hard links (or copies) of the fixtures NAME....
lay_out() {
  local tree=$1 d c f
  shift
  for ((d = 0; d < folders; d++)); do
    mkdir -p "$tree/g$((d % 10))/f$d"
    for ((c = 0; c < copies; c++)); do
      for f in "$@"; do
        link_or_copy "$fixtures/$f" "$tree/g$((d % 10))/f$d/$c-$f"
      done
    done
  done
}
all_kinds=()
for f in "$fixtures"/*.*; do all_kinds+=("$(basename "$f")"); done
lay_out "$tree" "${all_kinds[@]}"
find "$tree" -type f >"$work/files.txt"
total=$(wc -l <"$work/files.txt")
echo "   tree: $total media files in $folders folders (hard links of the fixtures)"

start parser listening "$parserd" --socket "$work/mp.sock" --pidfile "$work/mp.pid"
"$bench" parse "$work/mp.sock" 4 "$work/files.txt" | tee "$work/parse.txt"
parse_ms=$(awk '/PARSE_MS_PER_FILE/ { print $2 }' "$work/parse.txt")

echo
index_tree "$tree" media
road_ms=$(awk -v t="$first_ms" -v n="$files" 'BEGIN { printf "%.4f", t / n }')
[ "$files" = "$total" ] || { echo "   indexed $files of $total files" >&2; status=1; }
media_restart_ms=$restart_ms media_find_ms=$find_median first_ms_media=$first_ms
media_find_stat_ms=$find_stat_median

# minidlna_scan TREE LABEL: MiniDLNA's initial scan of TREE, with its
# database in $work/minidlna-LABEL; sets minidlna_ms and scanned (the files
# it indexed), or leaves minidlna_ms empty (status 1 when the scan was not
# seen in its log).
minidlna_scan() {
  local tree=$1 dir=$work/minidlna-$2 line start_ns= end_ns=
  minidlna_ms= scanned=
  mkdir -p "$dir/db" "$dir/log"
  cat >"$dir/minidlna.conf" <<CONF
media_dir=$tree
db_dir=$dir/db
log_dir=$dir/log
network_interface=lo
port=$((20000 + RANDOM % 20000))
inotify=no
friendly_name=quvaidx-bench
log_level=general,artwork,database,inotify,scanner,metadata,http,ssdp,tivo=warn
CONF
  : >"$dir/log/minidlna.log"
  # The namespace has only its own loopback: nothing leaves the machine.
  timeout 3600 unshare -n sh -c 'ip link set lo up 2>/dev/null; exec minidlnad -R -S -f "$1" -P "$2"' \
    sh "$dir/minidlna.conf" "$dir/minidlna.pid" >"$dir/out" 2>&1 &
  minidlna_pid=$!
  while IFS= read -r line; do
    case $line in
      *"Scanning $tree finished"*) end_ns=$(date +%s%N); break ;;
      *"Scanning $tree"*) start_ns=$(date +%s%N) ;;
    esac
  done < <(timeout 3600 tail -n +1 -F "$dir/log/minidlna.log" 2>/dev/null)
  kill "$minidlna_pid" 2>/dev/null
  wait "$minidlna_pid" 2>/dev/null
  minidlna_pid=
  scanned=$(sed -n 's/.*finished (\([0-9]*\) files).*/\1/p' "$dir/log/minidlna.log")
  if [ -z "$start_ns" ] || [ -z "$end_ns" ] || [ -z "$scanned" ]; then
    echo "   MiniDLNA's scan was not seen in its log" >&2
    cat "$dir/out" "$dir/log/minidlna.log" >&2
    status=1
    return
  fi
  minidlna_ms=$(awk -v s="$start_ns" -v e="$end_ns" 'BEGIN { printf "%.1f", (e - s) / 1e6 }')
}

echo
echo "-- MiniDLNA's initial scan of the same tree"
minidlna_all_ms= minidlna_common_ms=
if ! command -v minidlnad >/dev/null || ! command -v unshare >/dev/null; then
  echo "   minidlnad or unshare missing: skipped (Debian package minidlna)"
else
  minidlna_scan "$tree" all
  minidlna_all_ms=$minidlna_ms scanned_all=$scanned
  [ -n "$minidlna_all_ms" ] && echo "   $scanned_all of $total files in $minidlna_all_ms ms"
  # MiniDLNA leaves out many of the fixtures' kinds (of the photos it reads
  # JPEG only; no TTA, WavPack, Speex, Opus, ...). The same work on both
  # sides: a tree of the fixtures it indexes, found in its database after a
  # scan of one of each, laid out as the first tree.
  mkdir -p "$work/one"
  for f in "$fixtures"/*.*; do link_or_copy "$f" "$work/one/"; done
  minidlna_scan "$work/one" one
  common_kinds=()
  [ -n "$minidlna_ms" ] && mapfile -t common_kinds < <(python3 -c '
import os, sqlite3, sys
for (path,) in sqlite3.connect(sys.argv[1]).execute(
        "SELECT PATH FROM DETAILS WHERE PATH IS NOT NULL"):
    if os.path.isfile(path):
        print(os.path.basename(path))' "$work/minidlna-one/db/files.db")
  if [ "${#common_kinds[@]}" -gt 0 ]; then
    common=$work/common
    lay_out "$common" "${common_kinds[@]}"
    echo "   the ${#common_kinds[@]} kinds it indexes: ${common_kinds[*]}"
    echo
    index_tree "$common" common
    first_ms_common=$first_ms files_common=$files
    echo "-- MiniDLNA's initial scan of that tree"
    minidlna_scan "$common" common
    minidlna_common_ms=$minidlna_ms scanned_common=$scanned
    [ -n "$minidlna_common_ms" ] &&
      echo "   $scanned_common files in $minidlna_common_ms ms"
  else
    echo "   no kind MiniDLNA indexes was found in its database" >&2
    status=1
  fi
fi
stop parser

walk_restart_ms= walk_find_ms= walk_find_stat_ms= walk_rss=
if [ "$walk_files" -gt 0 ]; then
  echo
  walk=$work/walk
  per=1000
  exts=(txt doc pdf xls zip nfo cue log)
  for ((d = 0; d * per < walk_files; d++)); do
    mkdir -p "$walk/g$((d % 32))/d$d"
  done
  # One touch per group keeps generation fast.
  (cd "$walk" && for ((i = 0; i < walk_files; i++)); do
     d=$((i / per)); printf 'g%d/d%d/file %d.%s\0' $((d % 32)) $d $i "${exts[i % 8]}"
   done | xargs -0 touch)
  start parser listening "$parserd" --socket "$work/mp.sock" --pidfile "$work/mp.pid"
  index_tree "$walk" walk
  stop parser
  walk_restart_ms=$restart_ms walk_find_ms=$find_median walk_rss=$rss_max walk_count=$files
  walk_find_stat_ms=$find_stat_median
  rm -rf "$walk"
fi

live_p50= live_p99= moved_ms= moved_parses= idle_cpu= burst_ms=
if [ "${LIVE:-1}" = 1 ]; then
  echo
  echo "-- live: changes while the family runs"
  live=$work/live
  mkdir -p "$live/copies" "$live/big"
  printf '[bench]\npath = %s\nstatus = 0x20\n' "$live" >"$work/etc/shares.conf"
  media=("$fixtures"/*.mp3 "$fixtures"/*.flac "$fixtures"/*.ogg)
  for ((i = 0; i < ${RENAME_FILES:-10000}; i++)); do
    f=${media[i % ${#media[@]}]}
    ln "$f" "$live/big/$i-$(basename "$f")" 2>/dev/null || cp "$f" "$live/big/$i-$(basename "$f")"
  done
  start parser listening "$parserd" --socket "$work/mp.sock" --pidfile "$work/mp.pid"
  family "$work/db-live/index.db"
  wait_idle
  sleep 1  # the watches are set once the first scan has read the shares
  echo "   watched with: $(index_status | json_field watch.method)"
  "$bench" live "$work/indexd.sock" "$live/copies" "$fixtures/song.flac" \
    "${LIVE_COPIES:-200}" | tee "$work/live.txt" || status=1
  live_p50=$(awk '/LIVE_P50_MS/ { print $2 }' "$work/live.txt")
  live_p99=$(awk '/LIVE_P99_MS/ { print $2 }' "$work/live.txt")
  wait_idle
  parsed_before=$(worker_work)
  "$bench" moved "$work/indexd.sock" "$live/big" "$live/renamed" \
    "${RENAME_FILES:-10000}" | tee "$work/moved.txt" || status=1
  moved_ms=$(awk '/MOVED_MS/ { print $2 }' "$work/moved.txt")
  wait_idle
  moved_parses=$(( $(worker_work) - parsed_before ))
  echo "   media parses for the rename: $moved_parses"
  sleep 2
  family_cpu() {
    local total=0 name
    for name in indexd scand workerd parser; do
      total=$(awk -v t="$total" -v c="$(cpu_s "$name")" 'BEGIN { print t + c }')
    done
    echo "$total"
  }
  declare -A idle_before=()
  for name in indexd scand workerd parser; do idle_before[$name]=$(cpu_s "$name"); done
  a=$(family_cpu)
  sleep "${IDLE_S:-60}"
  idle_cpu=$(awk -v a="$a" -v b="$(family_cpu)" 'BEGIN { printf "%.2f", b - a }')
  echo "   CPU of the family over ${IDLE_S:-60} s of no change: $idle_cpu s" \
    "($(for name in indexd scand workerd parser; do
         printf '%s %s, ' "$name" "$(awk -v a="${idle_before[$name]}" -v b="$(cpu_s "$name")" 'BEGIN { printf "%.2f", b - a }')"
       done | sed 's/, $//'))"
  # The burst: at most BURST changes, and at most 10 s.
  python3 - "$live/burst" "${BURST:-10000}" "$fixtures/song.flac" <<'PY'
import os, random, shutil, sys, time
root, count, song = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(7)
folders = [os.path.join(root, "f%02d" % i) for i in range(20)]
for f in folders: os.makedirs(f, exist_ok=True)
files, start, n = [], time.monotonic(), 0
while n < count and time.monotonic() - start < 10:
    op = rng.random()
    if op < 0.45 or len(files) < 50:
        path = os.path.join(rng.choice(folders), "b%06d.%s" % (n, rng.choice(["txt", "mp3", "flac"])))
        if path.endswith(".flac"): shutil.copyfile(song, path)
        else:
            with open(path, "w") as out: out.write("x" * rng.randrange(1, 400))
        files.append(path)
    elif op < 0.65:
        with open(rng.choice(files), "a") as out: out.write("more")
    elif op < 0.85:
        os.remove(files.pop(rng.randrange(len(files))))
    else:
        i = rng.randrange(len(files))
        new = os.path.join(rng.choice(folders), "r%06d-%s" % (n, os.path.basename(files[i])))
        os.rename(files[i], new); files[i] = new
    n += 1
print("   burst: %d changes in %.1f s, %d files left" % (n, time.monotonic() - start, len(files)))
PY
  a=$(now)
  on_disk() { (cd "$live" && find . -type f -printf '%P\n' | LC_ALL=C sort); }
  in_index() {
    sqlite3 -readonly "$work/db-live/index.db" "SELECT CASE WHEN f.path = '' THEN '' ELSE CAST(f.path AS TEXT) || '/' END || CAST(i.name AS TEXT) FROM items i JOIN folders f ON f.id = i.folder_id" 2>/dev/null | LC_ALL=C sort
  }
  for _ in $(seq 600); do
    [ "$(on_disk)" = "$(in_index)" ] && { burst_ms=$(ms_between "$a" "$(now)"); break; }
    sleep 0.2
  done
  if [ -n "$burst_ms" ]; then
    echo "   the index agreed with the disk $burst_ms ms after the burst"
  else
    echo "   the index did not agree with the disk within 120 s" >&2
    status=1
    burst_ms=120000
  fi
  stop workerd scand indexd parser
fi

declare -A query_search=() query_page=() bytes_item=() query_rss=()
mkdir -p "$work/synthetic-share"
printf '[bench]\npath = %s\nstatus = 0x20\n' "$work/synthetic-share" >"$work/etc/shares.conf"
for items in $synthetic; do
  echo
  echo "-- a synthetic index of $items items"
  db=$work/synthetic-$items/index.db
  "$bench" fill "$db" "$work/synthetic-share" "$items" | tee "$work/fill.txt" || status=1
  bytes_item[$items]=$(awk '/INDEX_BYTES_PER_ITEM/ { print $2 }' "$work/fill.txt")
  start indexd listening "$indexd" --socket "$work/indexd.sock" --pidfile "$work/indexd.pid" \
    --database "$db" --scand-pidfile "$work/no-scand.pid" --workerd-pidfile "$work/no-workerd.pid"
  "$bench" query "$work/indexd.sock" "$work/synthetic-share" "$items" "$requests" |
    tee "$work/query.txt" || status=1
  query_search[$items]=$(awk '/QUERY_P99_SEARCH_MS/ { print $2 }' "$work/query.txt")
  query_page[$items]=$(awk '/QUERY_P99_PAGE_MS/ { print $2 }' "$work/query.txt")
  query_rss[$items]=$(peak_kib indexd)
  echo "   quvaindexd peak RSS: ${query_rss[$items]} KiB"
  stop indexd
  rm -rf "$work/synthetic-$items"
done

echo
echo "== index summary"
printf '  %-60s %12.4f ms\n' "media parser alone, per file (4 threads)" "$parse_ms" \
  "the road: first index to idle, per file" "$road_ms"
goal "road / media parser alone, per file" \
  "$(awk -v a="$road_ms" -v b="$parse_ms" 'BEGIN { print a / b }')" 1.5 at_most
if [ -n "$minidlna_common_ms" ]; then
  printf '  %-60s %12.4f ms\n' "MiniDLNA initial scan, per file" \
    "$(awk -v t="$minidlna_common_ms" -v n="$scanned_common" 'BEGIN { print t / n }')" \
    "first index, per file, of the $files_common files both index" \
    "$(awk -v t="$first_ms_common" -v n="$files_common" 'BEGIN { print t / n }')"
  goal "MiniDLNA scan / first index, end to end, the same files" \
    "$(awk -v m="$minidlna_common_ms" -v r="$first_ms_common" 'BEGIN { print m / r }' 2>/dev/null)" 2 at_least
fi
if [ -n "$minidlna_all_ms" ]; then
  printf '  %-60s %12.2f\n' "whole tree: MiniDLNA ($scanned_all of $total files) / ours" \
    "$(awk -v m="$minidlna_all_ms" -v r="$first_ms_media" 'BEGIN { print m / r }')"
fi
goal "restart / find, $total media files" \
  "$(awk -v a="$media_restart_ms" -v b="$media_find_ms" 'BEGIN { print a / b }')" 2 at_most
printf '  %-60s %12.2f\n' "restart / find with each entry's stat, $total media files" \
  "$(awk -v a="$media_restart_ms" -v b="$media_find_stat_ms" 'BEGIN { print a / b }')"
if [ -n "$walk_restart_ms" ]; then
  goal "restart / find, $walk_count files" \
    "$(awk -v a="$walk_restart_ms" -v b="$walk_find_ms" 'BEGIN { print a / b }')" 2 at_most
  printf '  %-60s %12.2f\n' "restart / find with each entry's stat, $walk_count files" \
    "$(awk -v a="$walk_restart_ms" -v b="$walk_find_stat_ms" 'BEGIN { print a / b }')"
  goal "largest daemon peak RSS at $walk_count files walked (MB)" \
    "$(awk -v k="$walk_rss" 'BEGIN { print k / 1024 }')" 64 at_most
fi
if [ -n "$live_p99" ]; then
  goal "live: a copied file found by search, p50 (ms)" "$live_p50" 500 at_most
  goal "live: a copied file found by search, p99 (ms)" "$live_p99" 1000 at_most
  goal "live: a folder of ${RENAME_FILES:-10000} files renamed (ms)" "$moved_ms" 2000 at_most
  goal "live: media parses for that rename" "$moved_parses" 0 at_most
  goal "live: CPU of the family over ${IDLE_S:-60} s idle (s)" "$idle_cpu" 0.1 at_most
  goal "live: burst of ${BURST:-10000} changes, end to agreement (s)" \
    "$(awk -v m="$burst_ms" 'BEGIN { print m / 1000 }')" 30 at_most
fi
for items in $synthetic; do
  limit_search=2 limit_page=1
  [ "$items" -ge 1000000 ] && limit_search=10 limit_page=10
  goal "p99 search, $items items (ms)" "${query_search[$items]}" "$limit_search" at_most
  goal "p99 page of a listing, $items items (ms)" "${query_page[$items]}" "$limit_page" at_most
  goal "quvaindexd peak RSS, $items items (MB)" \
    "$(awk -v k="${query_rss[$items]}" 'BEGIN { print k / 1024 }')" 64 at_most
  [ "$items" = 100000 ] &&
    goal "database bytes per item, $items items" "${bytes_item[$items]}" 1536 at_most
done
exit $status
