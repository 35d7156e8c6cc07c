#!/usr/bin/env bash
# The web page's speed goals, in one run:
#
#   bench/web_bench.sh [BUILD_DIR]      (default build-bench)
#
# 1. A synthetic index of ITEMS items (100,000) all in one folder
#    (`quvaidx_index_bench fill` with FILL_FLAT_FOLDER), served by
#    quvaindexd alone and shown by quvaindexwebd on a free loopback port.
# 2. The API measured from outside, on one kept HTTP connection: REQUESTS
#    (2000) pages of the folder (by cursor, from random depths) and as many
#    searches of one word, p50 and p99.
# 3. In headless Chromium (bench/web_bench.mjs): the folder opened and paged
#    through (longest main-thread task, most DOM nodes), and search as you
#    type on that index (from the last keystroke to the results shown).
# 4. The page's own JavaScript and CSS, in bytes.
# 5. The first screen of a folder of 1,000 photos, as the browser journeys
#    measure it over the demo's share (tests/browser/run.sh).
# Needs Chromium and Node.js 20 (scripts/deps.sh test); playwright-core is
# installed as tests/browser/package-lock.json pins it.
set -uo pipefail

build=$(cd "${1:-build-bench}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$build/bench/quvaidx_index_bench
indexd=$build/daemons/indexd/quvaindexd
webd=$build/daemons/webd/quvaindexwebd
items=${ITEMS:-100000}
requests=${REQUESTS:-2000}
for program in "$bench" "$indexd" "$webd"; do
  [ -x "$program" ] || { echo "web_bench.sh: $program not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quvaidx-webbench.XXXXXX)
declare -A pid=()
cleanup() {
  local name
  for name in "${!pid[@]}"; do kill "${pid[$name]}" 2>/dev/null; done
  for name in "${!pid[@]}"; do wait "${pid[$name]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
status=0
# shellcheck source=bench_lib.sh
source "$root/bench/bench_lib.sh"

echo "-- a synthetic index of $items items in one folder"
mkdir -p "$work/etc" "$work/share"
printf '[bench]\npath = %s\nstatus = 0x20\n' "$work/share" >"$work/etc/shares.conf"
FILL_FLAT_FOLDER=All "$bench" fill "$work/db/index.db" "$work/share" "$items" || exit 1
start indexd listening "$indexd" --socket "$work/indexd.sock" --pidfile "$work/indexd.pid" \
  --database "$work/db/index.db" --scand-pidfile "$work/no-scand.pid" \
  --workerd-pidfile "$work/no-workerd.pid"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start webd running "$webd" --pidfile "$work/webd.pid" --index-socket "$work/indexd.sock" \
  --static-dir "$root/daemons/webd/page" --listen "127.0.0.1:$port"

echo "-- the API from outside, one kept connection, $requests requests of each kind"
python3 - "$port" "$requests" "$work/words.txt" <<'PY' | tee "$work/api.txt"
import http.client, json, random, sys, time, urllib.parse
port, requests, words_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
connection = http.client.HTTPConnection("127.0.0.1", port)
def get(path):
    started = time.perf_counter()
    connection.request("GET", path)
    reply = connection.getresponse()
    body = reply.read()
    assert reply.status == 200, (path, reply.status, body[:200])
    return (time.perf_counter() - started) * 1000, json.loads(body)
# Cursors at depths all through the folder, and words from its titles.
cursors, words, path = [""], set(), "/api/folder?share=bench&path=All&limit=100"
_, page = get(path)
while page.get("next") and len(cursors) < 400:
    cursors.append(page["next"])
    for item in page["items"]:
        words.update(item.get("title", "").split()[:1])
    _, page = get(path + "&cursor=" + urllib.parse.quote(page["next"]))
words = sorted(w for w in words if len(w) >= 4)
random.seed(7)
open(words_file, "w").write("\n".join(random.sample(words, 20)) + "\n")
def percentiles(name, times):
    times.sort()
    p = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    print("   %-28s p50 %7.3f ms   p99 %7.3f ms   largest %7.3f ms"
          % (name, p(0.5), p(0.99), times[-1]))
    print("  WEB_API_P99_%s_MS %.3f" % (name.upper(), p(0.99)))
pages = [get(path + "&cursor=" + urllib.parse.quote(random.choice(cursors)))[0]
         for _ in range(requests)]
searches = [get("/api/search?limit=100&q=" + urllib.parse.quote(random.choice(words)))[0]
            for _ in range(requests)]
percentiles("page", pages)
percentiles("search", searches)
PY

echo "-- the page in headless Chromium"
node_dir=$work/node
mkdir -p "$node_dir"
cp "$root/tests/browser/package.json" "$root/tests/browser/package-lock.json" \
  "$root/bench/web_bench.mjs" "$node_dir/"
(cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) || exit 1
node "$node_dir/web_bench.mjs" "http://127.0.0.1:$port" bench All "$work/words.txt" |
  tee "$work/browser.txt" || status=1

echo "-- the first screen of a folder of 1,000 photos (the browser journeys)"
bash "$root/tests/browser/run.sh" "$build" | tee "$work/journeys.txt" || status=1
first_screen=$(awk '/first screen of thumbnails in/ { print $6 }' "$work/journeys.txt")

page_bytes=$(cat "$root"/daemons/webd/page/app.js "$root"/daemons/webd/page/style.css | wc -c)
value() { awk -v k="$1" '$1 == k { print $2 }' "$work"/*.txt; }
echo
echo "== web summary"
goal "API: a page of the folder, p99 (ms)" "$(value WEB_API_P99_PAGE_MS)" 5 at_most
goal "API: a search, p99 (ms)" "$(value WEB_API_P99_SEARCH_MS)" 5 at_most
goal "page: longest main-thread task in $items items (ms)" "$(value WEB_LONGEST_TASK_MS)" 200 at_most
goal "page: most DOM nodes in $items items" "$(value WEB_MOST_NODES)" 5000 at_most
goal "page: search as you type, p99 (ms)" "$(value WEB_SEARCH_P99_MS)" 200 at_most
goal "page: first screen of 1,000 photos (ms)" "$first_screen" 1000 at_most
goal "page: its JavaScript and CSS (bytes)" "$page_bytes" 102400 at_most
exit $status
