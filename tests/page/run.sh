#!/bin/sh
# Runs the page tests with Node's test runner. As root, the whole run goes into
# a fresh network namespace (loopback only), so that the tests that really
# connect create their adapters there and nowhere else.
# Exit 77 means skipped: no playwright-core or no Debian Chromium.
set -eu
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  echo "page tests skipped: node_modules/playwright-core is missing (npm install in tests/page)"
  exit 77
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "page tests skipped: /usr/bin/chromium is missing (apt-get install chromium)"
  exit 77
fi
run='node --test --test-concurrency=1 --test-timeout=180000 ./*.test.mjs'
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c "ip link set lo up && QUORLEN_PAGE_NETNS=1 exec $run"
fi
echo "not root or no network namespaces: the tests that connect are skipped"
exec sh -c "exec $run"
