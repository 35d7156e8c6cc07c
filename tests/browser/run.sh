#!/usr/bin/env bash
# The web page's journeys (journeys.mjs) in Debian's headless Chromium,
# over the sample share of scripts/demo_index.sh indexed by the real
# family and served by the web daemon:
#
#   tests/browser/run.sh BUILD_DIR
#
# Installs playwright-core as package-lock.json pins it (npm ci; it never
# downloads a browser) into BUILD_DIR/browser; the screenshots of the main
# views go to BUILD_DIR/browser/screenshots. Exits 77 (skipped) without
# Node.js 20 or Chromium, or where the demo cannot make its private
# namespace.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for command in node npm chromium; do
  if ! command -v "$command" >/dev/null 2>&1; then
    echo "skipped: no $command (scripts/deps.sh test installs Chromium)"
    exit 77
  fi
done
if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "skipped: playwright-core needs Node.js 20 or later"
  exit 77
fi
dir=$build/browser
mkdir -p "$dir/screenshots"
cp "$here/package.json" "$here/package-lock.json" "$here/journeys.mjs" "$dir/"
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
output=$dir/output.txt
status=0
DEMO_BROWSER=$dir DEMO_SCREENSHOTS=$dir/screenshots DEMO_LIMIT_S=300 \
  "$here/../../scripts/demo_index.sh" "$build" >"$output" 2>&1 || status=$?
sed -n '/journeys in headless Chromium/,/^== /p' "$output"
if ! grep -q "journeys in headless Chromium" "$output"; then
  cat "$output"
  [ $status -ne 0 ] && exit $status
  exit 77
fi
[ $status -eq 0 ] || cat "$output"
exit $status
