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

# --- Configure and build everything ---------------------------------------
log "configuring $build"
cmake --preset mingw-cross -DVQS_SQLITE_AMALGAMATION_DIR="$deps" >"$build.configure.log" 2>&1 || {
    cat "$build.configure.log" >&2
    exit 1
}
log "building (this takes a few minutes)"
cmake --build "$build" -j"$(nproc)"

# The shipped executables must be stand-alone 64-bit console programs.
for exe in "$build/src/cli/wyx.exe" "$build/scenarios/mid_iteration_alarm.exe"; do
    description=$(file -b "$exe")
    log "$(basename "$exe"): $description"
    if [[ "$description" != *"PE32+ executable (console) x86-64"* ]]; then
        log "$exe is not a PE32+ x86-64 console executable"
        exit 1
    fi
done
[[ $build_only -eq 1 ]] && exit 0

# --- Run under Wine ---------------------------------------------------------
# Debian keeps the 64-bit loader and server off PATH.
wine_dir=$(dirname "$(dpkg -L wine64 | grep -m1 '/wine64$')")
wine64="$wine_dir/wine64"
wineserver="$wine_dir/wineserver64"
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver)
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine takes the system time zone from TZ. A zone name gives the processes
# the Pacific rules as their system zone and, in their environment, a TZ the
# C runtime cannot read: local times must come from the system zone anyway.
export TZ=America/Los_Angeles
mkdir -p "$WINEPREFIX"
results="$build/wine-results"
rm -rf "$results"
mkdir -p "$results"

# A persistent server makes each start take a fraction of a second instead
# of seconds. Its standard streams are detached: Wine's helper processes keep
# inherited pipes open, and a reader of such a pipe would wait forever. For
# the same reason every run below writes to files, never to a pipe.
"$wineserver" -p </dev/null >/dev/null 2>&1 &
stop_wine() { "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
# The first start creates the prefix and its service processes, whose
# output goes to a file like everything else.
"$wine64" cmd /c exit 0 </dev/null >"$results/prefix.log" 2>&1 || true

failed=()
run_one() {  # name, executable, args...
    local name=$1
    shift
    local out="$results/$name.log"
    local started=$SECONDS
    local status=0
    (cd "$(dirname "$1")" && timeout --kill-after=10 600 "$wine64" "$@" </dev/null >"$out" 2>&1) ||
        status=$?
    printf '\n===== %s (exit %d, %ds) =====\n' "$name" "$status" $((SECONDS - started))
    cat "$out"
    [[ $status -eq 0 ]] || failed+=("$name")
}

shopt -s nullglob
for test_exe in "$build"/tests/*/*.exe; do
    run_one "$(basename "$test_exe" .exe)" "$test_exe"
done
run_one mid_iteration_alarm "$build/scenarios/mid_iteration_alarm.exe"

# A SIGINT sent to a Wine process reaches its console control handler as
# CTRL_C_EVENT: the listener must stop cleanly (exit 0) and say so.
console_home="$results/console-home"
mkdir -p "$console_home"
(
    cd "$console_home"
    # Wine shows the Linux root as drive Z:.
    VQS_HOME="Z:${console_home//\//\\}\\vqs" \
        "$wine64" "$build/src/cli/wyx.exe" poll console-check listen \
        </dev/null >"$results/console-interrupt.log" 2>&1 &
    wine_pid=$!
    # Ready once the listener has written its perch's ready marker.
    for _ in $(seq 1 300); do
        [[ -e "$console_home/vqs/wyxery/console-check/ready" ]] && break
        sleep 0.1
    done
    kill -INT "$wine_pid" 2>/dev/null || true
    status=0
    for _ in $(seq 1 300); do
        kill -0 "$wine_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$wine_pid" 2>/dev/null; then
        kill -KILL "$wine_pid" 2>/dev/null || true
        status=124
    else
        wait "$wine_pid" || status=$?
    fi
    echo "$status" >"$results/console-interrupt.status"
)
console_status=$(cat "$results/console-interrupt.status")
printf '\n===== console interrupt of wyx.exe (exit %s) =====\n' "$console_status"
cat "$results/console-interrupt.log"
[[ "$console_status" == 0 ]] || failed+=(console-interrupt)

stop_wine
trap - EXIT
if [[ ${#failed[@]} -gt 0 ]]; then
    log "FAILED: ${failed[*]}"
    exit 1
fi
log "all Windows runs passed"
