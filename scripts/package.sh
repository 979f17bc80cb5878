#!/usr/bin/env bash
# Builds the release packages with CPack and prints their paths, one a line.
#   scripts/package.sh deb    Debian packages vqs and libvqs-dev, from the linux preset's build
#   scripts/package.sh zip    Windows x86-64 .zip, from the mingw-cross preset's build
# The packages land in build/<preset>/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    deb)
        # Standard output carries the packages' paths only.
        scripts/install-deps.sh package >&2
        cmake --preset linux >/dev/null
        # What the packages hold, not the tests.
        cmake --build --preset linux --target wyx mid_iteration_alarm vqs_wyx vqs_man_page >&2
        build=build/linux
        pattern='*.deb'
        ;;
    zip)
        # Prepares the SQLite amalgamation, configures and builds.
        scripts/test-windows.sh --build >&2
        build=build/mingw-cross
        pattern='*.zip'
        ;;
    *)
        echo "usage: scripts/package.sh deb|zip" >&2
        exit 2
        ;;
esac

rm -rf "$build/packages"
(cd "$build" && cpack --config CPackConfig.cmake >&2)
find "$build/packages" -maxdepth 1 -name "$pattern" | sort
