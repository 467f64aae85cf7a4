#!/bin/bash
# Installs the browser test's driver (playwright-core, which uses the installed chromium and downloads
# no browser of its own) into DIR, once: setup.sh DIR. Prints DIR/node_modules on success.
set -eu
dir=${1:?usage: setup.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
command -v npm >/dev/null || { echo "npm is not installed (scripts/deps installs nodejs and npm)" >&2; exit 1; }
mkdir -p "$dir"
if [ ! -f "$dir/node_modules/playwright-core/package.json" ] || ! cmp -s "$here/package.json" "$dir/package.json"; then
  cp "$here/package.json" "$dir/package.json"
  # No lock file: the one package is pinned in package.json, and no download address is written down.
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-package-lock --no-audit --no-fund --loglevel=error >&2)
fi
echo "$dir/node_modules"
