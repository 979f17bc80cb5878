#!/usr/bin/env bash
# Cross-builds the Windows x86-64 executables with MinGW-w64 and runs every
# test binary and the alarm scenario once under Wine.
#   scripts/test-windows.sh            install, fetch, configure, build, test
#   scripts/test-windows.sh --build    stop after the build
# Exits non-zero when the build or any run fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/mingw-cross"
deps="$root/build/_deps"
build_only=0
[[ "${1:-}" == "--build" ]] && build_only=1

log() { printf 'test-windows: %s\n' "$*" >&2; }

"$root/scripts/install-deps.sh" windows

# --- SQLite amalgamation from Debian's own source package -------------------
# The amalgamation is generated (not shipped) in Debian's source tree, so the
# source package is unpacked below build/_deps and `make sqlite3.c` run there.
ensure_deb_src() {
    if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 0
    fi
    local sudo_cmd=()
    [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
    local src_file=/etc/apt/sources.list.d/vqs-deb-src.sources
    log "adding deb-src entries in $src_file"
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        # Same URIs, suites, components and keys as the binary entries.
        sed -E 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            "${sudo_cmd[@]}" tee "$src_file" >/dev/null
    else
        grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -E 's/^deb /deb-src /' |
            "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/vqs-deb-src.list >/dev/null
    fi
    "${sudo_cmd[@]}" apt-get update -qq
}

if [[ ! -f "$deps/sqlite3.c" ]]; then
    ensure_deb_src
    mkdir -p "$deps"
    log "fetching the sqlite3 source package"
    (cd "$deps" && apt-get source -qq sqlite3 >"$deps/apt-source.log" 2>&1) || {
        cat "$deps/apt-source.log" >&2
        exit 1
    }
    sqlite_src=$(find "$deps" -maxdepth 1 -mindepth 1 -type d -name 'sqlite3-*' | sort | tail -n 1)
    [[ -n "$sqlite_src" ]] || { log "no sqlite3 source tree in $deps"; exit 1; }
    log "generating the amalgamation in $sqlite_src"
    (cd "$sqlite_src" && ./configure >"$deps/sqlite-configure.log" 2>&1 &&
        make -j2 sqlite3.c >"$deps/sqlite-make.log" 2>&1) || {
        tail -n 40 "$deps/sqlite-configure.log" "$deps/sqlite-make.log" >&2
        exit 1
    }
    cp "$sqlite_src/sqlite3.h" "$deps/sqlite3.h"
    cp "$sqlite_src/sqlite3.c" "$deps/sqlite3.c.part"
    mv "$deps/sqlite3.c.part" "$deps/sqlite3.c"
fi
