#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the examples need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  cat <<'USAGE'
usage: scripts/setup.sh [--help]

Installs the Debian packages that the build, the tests and the examples need and that are
not installed yet (apt-get, through sudo when not run as root). Checks and returns when
every package is present.
USAGE
  exit 0
fi

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libyaml-cpp-dev nlohmann-json3-dev libsimdjson-dev libeigen3-dev libboost-dev
  libcairo2-dev libpango1.0-dev libpng-dev zlib1g-dev nettle-dev libcurl4-openssl-dev
  libspdlog-dev libfmt-dev libqhull-dev libqpdf-dev libdeflate-dev
  fonts-roboto-unhinted fonts-dejavu-core fonts-wqy-microhei fonts-symbola fonts-noto-color-emoji
  libhyphen-dev hyphen-en-us hyphen-de
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev poppler-utils qpdf acl attr
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
