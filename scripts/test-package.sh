#!/usr/bin/env bash
# Builds the two .deb packages (vqs, libvqs-dev), checks what each holds and
# runs lintian on them, installs both with apt (root or sudo; an older vqs
# is replaced), runs the installed wyx (--help, --version, the man page) and
# the scenario runner's --help, compiles each installed header on its own,
# then builds the consumer project in tests/package/consumer against the
# installed packages and runs it. The packages stay installed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf 'test-package: %s\n' "$*" >&2; }
fail() { log "FAILED: $*"; exit 1; }

mapfile -t debs < <(scripts/package.sh deb)
runtime_deb="" dev_deb=""
for deb in "${debs[@]}"; do
    case "$(dpkg-deb -f "$deb" Package)" in
        vqs) runtime_deb=$deb ;;
        libvqs-dev) dev_deb=$deb ;;
        *) fail "unexpected package $deb" ;;
    esac
done
[[ -f "$runtime_deb" ]] || fail "no vqs .deb built"
[[ -f "$dev_deb" ]] || fail "no libvqs-dev .deb built"
log "built $runtime_deb $dev_deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- What each package holds -------------------------------------------------
dpkg-deb -c "$runtime_deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/runtime.list"
dpkg-deb -c "$dev_deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/dev.list"
has() { grep -qx -- "$2" "$work/$1.list" || fail "$1 package lacks $2"; }
lacks() { ! grep -q -- "$2" "$work/$1.list" || fail "$1 package holds $2"; }
has runtime /usr/bin/wyx
has runtime /usr/share/man/man1/wyx.1.gz
has runtime /usr/libexec/vqs/mid_iteration_alarm
bridge=false
grep -qx 'VQS_BRIDGE:BOOL=ON' build/linux/CMakeCache.txt && bridge=true
if $bridge; then
    has runtime /usr/libexec/vqs/wyx-bridge
    lacks runtime '^/usr/bin/wyx-bridge$'
fi
lacks runtime '^/usr/bin/mid_iteration_alarm$'
lacks runtime '^/usr/include/'
lacks runtime '\.a$'
for f in completions/wyx.bash:/usr/share/bash-completion/completions/wyx \
         completions/_wyx:/usr/share/zsh/vendor-completions/_wyx \
         completions/wyx.fish:/usr/share/fish/vendor_completions.d/wyx.fish; do
    [[ ! -f "${f%%:*}" ]] || has runtime "${f#*:}"
done
has dev /usr/lib/cmake/vqs/vqsConfig.cmake
has dev /usr/include/vqs/version.hpp
lacks dev '^/usr/bin/'
for package in runtime dev; do
    name=$([[ $package == runtime ]] && echo vqs || echo libvqs-dev)
    has $package "/usr/share/doc/$name/copyright"
    has $package "/usr/share/doc/$name/changelog.Debian.gz"
done

depends=$(dpkg-deb -f "$runtime_deb" Depends)
log "vqs Depends: $depends"
for library in libc6 libsqlite3-0 libstdc++6; do
    [[ "$depends" == *"$library"* ]] || fail "vqs Depends lacks $library"
done
dev_depends=$(dpkg-deb -f "$dev_deb" Depends)
log "libvqs-dev Depends: $dev_depends"
[[ "$dev_depends" == *libsqlite3-dev* ]] || fail "libvqs-dev Depends lacks libsqlite3-dev"
# The copyright file gives every file ("Files: *") the MIT license, whose
# text it holds.
for package in "$runtime_deb" "$dev_deb"; do
    dpkg-deb --fsys-tarfile "$package" |
        tar -xO --wildcards './usr/share/doc/*/copyright' >"$work/copyright"
    [[ "$(awk '/^Files: \*$/ {f = 1} f && /^License:/ {print; exit}' "$work/copyright")" == \
        "License: MIT" ]] || fail "$package: the copyright file gives its files no MIT license"
    grep -q 'Permission is hereby granted' "$work/copyright" ||
        fail "$package: the copyright file lacks the license text"
done

# The static libraries carry their symbols but no debug information.
dpkg -x "$dev_deb" "$work/dev-root"
for archive in "$work"/dev-root/usr/lib/libvqs_*.a; do
    [[ -f "$archive" ]] || fail "no static library in libvqs-dev"
    if readelf -S "$archive" | grep -q '\.debug_'; then
        fail "$(basename "$archive") carries debug information"
    fi
    nm "$archive" >/dev/null 2>&1 || fail "$(basename "$archive") has no symbol table"
done
log "libvqs-dev installed size: $(dpkg-deb -f "$dev_deb" Installed-Size) KiB"

# --- lintian: no error and no warning beyond the packages' own overrides ----
lintian --fail-on error,warning --info "$runtime_deb" "$dev_deb" >"$work/lintian.txt" 2>&1 ||
    { cat "$work/lintian.txt" >&2; fail "lintian"; }
log "lintian: $(grep -c . "$work/lintian.txt" || true) line(s) of information, no warning or error"

# --- Installed with apt ------------------------------------------------------
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "$(realpath "$runtime_deb")" "$(realpath "$dev_deb")" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt could not install the packages"; }
[[ "$(dpkg-query -W -f='${Version}' vqs)" == "$(dpkg-deb -f "$runtime_deb" Version)" ]] ||
    fail "apt did not install this vqs"

wyx=/usr/bin/wyx
"$wyx" --help >"$work/help.txt" || fail "wyx --help exited $?"
grep -q '^Usage: wyx' "$work/help.txt" || fail "wyx --help printed no usage"
version=$("$wyx" --version) || fail "wyx --version exited $?"
upstream_version=$(dpkg-deb -f "$runtime_deb" Version)
upstream_version=${upstream_version%-*}
[[ "$version" == "vqs v$upstream_version" ]] || fail "wyx --version printed \"$version\""
log "wyx --version: $version"

# The man page renders without groff warnings and covers every command.
man_page=/usr/share/man/man1/wyx.1.gz
MANWIDTH=80 man --warnings -l "$man_page" >"$work/man.txt" 2>"$work/man-warnings.txt" ||
    fail "man exited $?"
[[ ! -s "$work/man-warnings.txt" ]] || { cat "$work/man-warnings.txt" >&2; fail "man page warnings"; }
MANWIDTH=80 man wyx >"$work/man-by-name.txt" 2>&1 ||
    { cat "$work/man-by-name.txt" >&2; fail "man wyx found no page"; }
cmp -s "$work/man.txt" "$work/man-by-name.txt" || fail "man wyx shows another page"
for command in poll send pulse peek agents stop log alarms; do
    grep -q "wyx $command" "$work/man.txt" || fail "the man page does not show \"wyx $command\""
done

# Only the bridge's program loads the NATS client (and the TLS libraries it
# brings); wyx finds that program where the package put it.
needed=$(readelf -d "$wyx") || fail "readelf -d $wyx exited $?"
! grep -E 'NEEDED.*(libnats|libssl|libcrypto)' <<<"$needed" ||
    fail "wyx itself needs the NATS client's libraries"
if $bridge; then
    status=0
    "$wyx" bridge --nats nats://192.0.2.1:4222 >"$work/bridge.out" 2>"$work/bridge.err" ||
        status=$?
    grep -q 'needs credentials' "$work/bridge.err" && [[ $status == 2 ]] ||
        { cat "$work/bridge.err" >&2; fail "wyx bridge did not reach its program (exit $status)"; }
fi

# The scenario runner says what it is before GoogleTest's own options.
/usr/libexec/vqs/mid_iteration_alarm --help >"$work/scenario-help.txt" ||
    fail "mid_iteration_alarm --help exited $?"
head -n 1 "$work/scenario-help.txt" | grep -q 'alarm-latency scenarios' ||
    { cat "$work/scenario-help.txt" >&2; fail "mid_iteration_alarm --help does not say what it is"; }
grep -q -- '--gtest_filter' "$work/scenario-help.txt" ||
    fail "mid_iteration_alarm --help lacks GoogleTest's options"

# --- The installed headers ---------------------------------------------------
# Each compiles on its own with nothing but the standard library, and none
# includes a header of the project's that is not installed beside it.
headers=(/usr/include/vqs/*.hpp)
[[ ${#headers[@]} -ge 5 ]] || fail "only ${#headers[@]} headers under /usr/include/vqs"
for header in "${headers[@]}"; do
    name=vqs/$(basename "$header")
    while read -r included; do
        [[ "$included" == \<vqs/* ]] && { [[ -f "/usr/include/${included:1:-1}" ]] ||
            fail "$name includes $included, which is not installed"; }
        [[ "$included" != \"* ]] || fail "$name includes $included"
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"][^>"]*[>"]\).*/\1/p' "$header")
    printf '#include <%s>\n' "$name" |
        g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -x c++ - \
            2>"$work/header.log" || { cat "$work/header.log" >&2; fail "$name does not compile alone"; }
done
log "${#headers[@]} installed headers compile alone"

# --- A consumer project ------------------------------------------------------
# It has its own support/result.hpp on its include path, finds the package
# in /usr and runs against a private home.
cmake -S tests/package/consumer -B "$work/consumer" -G Ninja >"$work/consumer-configure.log" 2>&1 ||
    { cat "$work/consumer-configure.log" >&2; fail "the consumer did not configure"; }
cmake --build "$work/consumer" >"$work/consumer-build.log" 2>&1 ||
    { cat "$work/consumer-build.log" >&2; fail "the consumer did not build"; }
mkdir -p "$work/home"
VQS_HOME="$work/home/vqs" timeout 120 "$work/consumer/vqs_consumer" >"$work/consumer.txt" 2>&1 ||
    { cat "$work/consumer.txt" >&2; fail "the consumer exited non-zero"; }
grep -q '<EVENT type="msg" from="consumer">hello from a consumer</EVENT>' "$work/consumer.txt" ||
    { cat "$work/consumer.txt" >&2; fail "the consumer's listener did not deliver"; }
log "consumer: $(tail -n 1 "$work/consumer.txt")"
log "all package checks passed"
