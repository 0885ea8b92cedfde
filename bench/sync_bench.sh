#!/usr/bin/env bash
# The agent syncing two local folders, beside rclone when it is installed:
# initial sync, no-op full resync, change latency and peak RSS for a one-way
# and a two-way task on generated trees (fixed seed). Not run by ctest.
#
#   bench/sync_bench.sh [--agent build/release/src/tulvo-sync/tulvo-sync] [--sets small,large,many,wide] ...
#
# Use a release (or RelWithDebInfo) build; sanitizer builds distort every
# figure. See bench/sync_bench.py for the options.
set -euo pipefail
exec python3 "$(dirname "$0")/sync_bench.py" "$@"
