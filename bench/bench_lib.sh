# What the benchmark scripts share, sourced by them. The script sets
# $work (its temporary folder) and declares `pid` (an associative array of
# the daemons it started) and `status` (0 until a goal is missed) first.

now() { echo "$EPOCHREALTIME"; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) * 1000 }'; }

# goal LABEL VALUE LIMIT at_most|at_least: one line, and status 1 when it is
# missed; an empty VALUE was not measured, which misses it.
goal() {
  if [ -z "$2" ]; then
    printf '  GOAL %-58s %10s: MISSED\n' "$1" "not measured"
    status=1
    return
  fi
  awk -v l="$1" -v v="$2" -v m="$3" -v w="$4" 'BEGIN {
    met = (w == "at_most") ? (v <= m) : (v >= m)
    printf "  GOAL %-58s %10.3f (%s %s): %s\n", l, v, (w == "at_most") ? "<=" : ">=", m,
           met ? "met" : "MISSED"
    exit met ? 0 : 1 }' || status=1
}

# start NAME READY PROGRAM ARGS...: a daemon in the foreground of a
# background job, with the host's files from $work/etc, waited for until
# its output says READY.
start() {
  local name=$1 ready=$2
  shift 2
  QUVA_HOST_ETC=$work/etc "$@" --foreground >"$work/$name.out" 2>"$work/$name.err" &
  pid[$name]=$!
  for _ in $(seq 1000); do
    grep -q "$ready" "$work/$name.out" 2>/dev/null && return 0
    kill -0 "${pid[$name]}" 2>/dev/null || break
    sleep 0.01
  done
  echo "$(basename "$0"): $name did not start:" >&2
  cat "$work/$name.err" >&2
  exit 1
}

# stop NAME...: SIGTERM, then waits for each.
stop() {
  local name
  for name in "$@"; do
    [ -n "${pid[$name]:-}" ] || continue
    kill -TERM "${pid[$name]}" 2>/dev/null
    wait "${pid[$name]}" 2>/dev/null
    unset "pid[$name]"
  done
}

# stop_all: every daemon still in `pid`, for the script's exit trap.
stop_all() {
  local name
  for name in "${!pid[@]}"; do kill "${pid[$name]}" 2>/dev/null; done
  for name in "${!pid[@]}"; do wait "${pid[$name]}" 2>/dev/null; done
}
