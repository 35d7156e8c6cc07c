# Helpers for running the daemons at their fixed paths (/var/spool,
# /var/run, /tmp) without touching this machine's own files there: a
# private mount namespace in which those folders are fresh. Sourced by the
# demos and the preview road test.

# find_private_namespace: sets NAMESPACE to the unshare command line that
# makes a private mount namespace (as root, or in a user namespace where
# allowed). Fails when none can be made. A namespace counts only if a tmpfs
# can be mounted in it.
find_private_namespace() {
  local probe='mount -t tmpfs probe /var/spool'
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private \
      sh -c "$probe" 2>/dev/null; then
    NAMESPACE=(unshare --mount --propagation private)
  elif unshare -Urm sh -c "$probe" 2>/dev/null; then
    NAMESPACE=(unshare -Urm)
  else
    return 1
  fi
}

# mount_private_paths LABEL PATH...: inside the namespace, fresh tmpfs over
# /var/spool, /run (/var/run) and /tmp. Each PATH (the work directory, the
# programs to run) stays reachable under its own name: a PATH under /tmp
# keeps its top folder, bound from the machine's /tmp into the fresh one.
mount_private_paths() {
  local label=$1 old path top
  shift
  mount -t tmpfs -o mode=0755 "$label-spool" /var/spool
  mount -t tmpfs -o mode=0755 "$label-run" "$(readlink -f /var/run)"
  old=$(mktemp -d /run/machine-tmp.XXXXXX)
  mount --bind /tmp "$old"
  mount -t tmpfs -o mode=1777 "$label-tmp" /tmp
  for path in "$@"; do
    case $path in
      /tmp/?*)
        top=${path#/tmp/}
        top=${top%%/*}
        if [ ! -e "/tmp/$top" ]; then
          mkdir "/tmp/$top"
          mount --bind "$old/$top" "/tmp/$top"
        fi
        ;;
    esac
  done
  umount -l "$old"
  rmdir "$old"
}

# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds;
# fails when SECONDS have passed.
wait_for() {
  local limit=$(($1 * 20)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# The demos' steps inside the namespace. Each daemon started goes into
# DEMO_PIDS and is stopped (TERM, then waited for) when the shell exits.
# demo_heading TEXT...: a heading. demo_show ARG...: "$ quvaidx ARG..."
# (arguments quoted where needed), then the tool's output and exit status;
# $tool names the tool, and it gets DEMO_TIMEOUT seconds (default 20).
DEMO_PIDS=()
demo_stop_daemons() {
  local pid
  for pid in "${DEMO_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${DEMO_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  DEMO_PIDS=()
}
demo_heading() { printf '\n== %s\n' "$*"; }
demo_show() {
  local status=0 arg unsafe='[][[:space:]"\\$`*?;&|<>(){}#!~'"']"
  printf '$ quvaidx'
  for arg in "$@"; do
    if [[ -n $arg && ! $arg =~ $unsafe ]]; then printf ' %s' "$arg"; else printf " '%s'" "$arg"; fi
  done
  printf '\n'
  timeout "${DEMO_TIMEOUT:-20}" "$tool" "$@" || status=$?
  echo "(exit status $status)"
}

# demo_start SCRIPT WHAT LABEL "UNSHARE OPTIONS" ARG... : the outer half of
# a demo script run as "SCRIPT BUILD_DIR". Exits 0 with a note when a
# program of WHAT ("the index daemons") is not built in BUILD_DIR (each
# FILE: ARG..., up to "--"), when a command after "--" is missing, or when
# no private namespace can be made. Otherwise runs "SCRIPT --inside WORK
# BUILD_DIR" in one, with a fresh work folder, for DEMO_LIMIT_S seconds at
# most (default 120), and exits with its status.
demo_start() {
  local script=$1 what=$2 label=$3 options=$4 build f work status=0
  shift 4
  if [ ! -d "${DEMO_BUILD_DIR:-}" ]; then
    echo "usage: $script BUILD_DIR" >&2
    exit 2
  fi
  build=$(cd "$DEMO_BUILD_DIR" && pwd)
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    if [ ! -x "$build/$1" ]; then
      echo "($what are not built: $build/$1 is missing)"
      exit 0
    fi
    shift
  done
  [ $# -gt 0 ] && shift
  for f in "$@"; do
    if ! command -v "$f" >/dev/null 2>&1; then
      echo "(no $f command to make the samples: scripts/deps.sh demo installs it)"
      exit 0
    fi
  done
  if ! find_private_namespace; then
    echo "(skipped: $what use fixed paths under /var, /run and /tmp; the"
    echo " demo needs a private mount namespace for them, which needs root"
    echo " or user namespaces)"
    exit 0
  fi
  work=$(mktemp -d "/tmp/quvaidx-$label.XXXXXX")
  # shellcheck disable=SC2086 # the options are words
  timeout "${DEMO_LIMIT_S:-120}" "${NAMESPACE[@]}" $options bash "$script" \
    --inside "$work" "$build" || status=$?
  rm -rf "$work" # the namespace's mounts are gone with it
  exit $status
}
