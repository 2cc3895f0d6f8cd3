#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git
  # the code's layout, checked by CI against .clang-format
  clang-format
  # Qt 5.15
  qtbase5-dev qtbase5-dev-tools libqt5opengl5-dev
  qtwebengine5-dev libqt5webchannel5-dev qtwebengine5-dev-tools
  qttranslations5-l10n fonts-wqy-microhei
  # libraries
  libeigen3-dev nlohmann-json3-dev libtinyxml2-dev libcurl4-openssl-dev
  libcpp-httplib-dev libssl-dev liborocos-kdl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # fuzzing the control server's input (libFuzzer)
  clang libclang-rt-14-dev
  # headless display for the window tests
  xvfb xauth
  # screenshots of the window under Xvfb (import, identify), a click on its
  # 3-D tab (xdotool) and a look at its icon (xprop)
  imagemagick xdotool x11-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The 3-D page is bundled by the build with node and npm; Debian's are taken
# only where the machine brings none of its own.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
