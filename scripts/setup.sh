#!/usr/bin/env bash
# Installs every Debian package and npm module the project needs. Idempotent and
# non-interactive; both quick-start commands call it first.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev lld git ccache
  # libraries
  libboost1.81-dev libprotobuf-dev protobuf-compiler libfmt-dev libssl-dev libsodium-dev
  zlib1g-dev libicu-dev libacl1-dev
  # the authorization stand-in authenticates administrators by password
  libpam0g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # screen, input, encoding stand-ins
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-xkb-dev
  libxcb-screensaver0-dev libx11-dev libx11-xcb-dev libxtst-dev
  libx264-dev xvfb x11-xserver-utils x11-utils xdotool ffmpeg
  # damage-driven grabs, the pointer's moves as events, SIMD colour conversion (run-time dispatch)
  # and scaling of captured frames
  libxcb-damage0-dev libxcb-xinput-dev libhwy-dev libyuv-dev
  # the capture benchmark's peers: GStreamer's x264enc and the profiler for the WebRTC wrapper
  gstreamer1.0-plugins-ugly linux-perf
  # WebRTC engine
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  gstreamer1.0-tools libnice-dev
  # indicator: the panel (GTK 3 on X11, XInput 2 and RandR for its input filter and the
  # test's monitors), a font for its text, and journald to read its system log back in tests
  libgtk-3-dev libxi-dev libxrandr-dev fonts-dejavu-core systemd
  # system tests: namespaces, other users, a real browser, a terminal for the command line's
  # prompts (tmux)
  util-linux iproute2 procps psmisc sudo chromium tmux
  # the local run's demo session: a terminal and a clock
  xterm x11-apps
  # the comparison benchmark's peers: x11vnc with noVNC, and xpra with its HTML5 client
  x11vnc novnc websockify xpra
  # the test viewer's driver (tools/viewer) runs on Node.js
  nodejs
  # JSON and URL for the backend and relay clients
  libboost-json1.81-dev libboost-url1.81-dev
  # XML of the packages' and bundles' documents (the property-list tool's stand-in)
  libxml2-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The local relay's WebSocket server, pinned in tools/relay/package.json.
if [[ -f tools/relay/package.json && ! -d tools/relay/node_modules/ws ]]; then
  (cd tools/relay && npm ci --no-audit --no-fund --silent 2>/dev/null || npm install --no-audit --no-fund --silent)
fi
# The browser driver for the viewer tests, pinned in tools/viewer/package.json.
if [[ -f tools/viewer/package.json && ! -d tools/viewer/node_modules/playwright-core ]]; then
  (cd tools/viewer && npm ci --no-audit --no-fund --silent 2>/dev/null || npm install --no-audit --no-fund --silent)
fi
