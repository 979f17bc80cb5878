#!/usr/bin/env bash
# Installs the Debian packages this project needs that are not installed yet.
#   scripts/install-deps.sh            native build and tests
#   scripts/install-deps.sh windows    also the MinGW-w64 cross-build and Wine
#   scripts/install-deps.sh fuzz       also Clang and its libFuzzer runtime (fuzz/)
#   scripts/install-deps.sh package    also dpkg-shlibdeps, man and lintian (scripts/package.sh, test-package.sh)
set -euo pipefail

# python3-cryptography: the bridge test derives an NKey's public key from its seed.
packages=(g++ cmake ninja-build git pkg-config libsqlite3-dev nlohmann-json3-dev
          libgtest-dev googletest libcli11-dev sqlite3 python3 clang-format tzdata
          libnats-dev nats-server python3-cryptography)
# Node.js and npm run the MCP client test (tests/mcp); a Node.js installed
# from elsewhere brings its own npm, which the distribution's would clash with.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
if [[ "${1:-}" == "windows" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 tcl dpkg-dev file)
fi
if [[ "${1:-}" == "package" ]]; then
  packages+=(dpkg-dev man-db lintian)
fi
if [[ "${1:-}" == "fuzz" ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo for: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
