#!/usr/bin/env bash
# Runs what exists of the system locally from a build tree.
set -euo pipefail
build=${1:-build/release}
echo "Built programs:"
ls -1 "$build"/daemon/TovanRemoteDesktop "$build"/agent/app/TovanRemoteDesktopHelper "$build"/indicator/TovanRemoteDesktopIndicator
