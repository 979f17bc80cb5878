#!/usr/bin/env bash
# Builds the .deb, unpacks it into a temporary root and runs the installed
# wyx from there (--help, --version, the man page), then builds the consumer
# project in tests/package/consumer against the unpacked package and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf 'test-package: %s\n' "$*" >&2; }
fail() { log "FAILED: $*"; exit 1; }

deb=$(scripts/package.sh deb)
[[ -f "$deb" ]] || fail "no .deb built"
log "built $deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runtime dependencies found by dpkg-shlibdeps.
depends=$(dpkg-deb -f "$deb" Depends)
log "Depends: $depends"
for library in libc6 libsqlite3-0 libstdc++6; do
    [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library"
done

dpkg -x "$deb" "$work/root"
wyx="$work/root/usr/bin/wyx"
"$wyx" --help >"$work/help.txt" || fail "wyx --help exited $?"
grep -q '^Usage: wyx' "$work/help.txt" || fail "wyx --help printed no usage"
version=$("$wyx" --version) || fail "wyx --version exited $?"
[[ "$version" == "vqs v$(dpkg-deb -f "$deb" Version)" ]] ||
    fail "wyx --version printed \"$version\""
log "wyx --version: $version"

# The man page renders without groff warnings and covers every command.
man_page="$work/root/usr/share/man/man1/wyx.1.gz"
[[ -f "$man_page" ]] || fail "no man page in the package"
MANWIDTH=80 man --warnings -l "$man_page" >"$work/man.txt" 2>"$work/man-warnings.txt" ||
    fail "man exited $?"
[[ ! -s "$work/man-warnings.txt" ]] || { cat "$work/man-warnings.txt" >&2; fail "man page warnings"; }
# `man wyx` finds it where the package puts it.
MANPATH="$work/root/usr/share/man" MANWIDTH=80 man wyx >"$work/man-by-name.txt" 2>&1 ||
    { cat "$work/man-by-name.txt" >&2; fail "man wyx found no page"; }
cmp -s "$work/man.txt" "$work/man-by-name.txt" || fail "man wyx shows another page"
for command in poll send pulse peek agents stop log alarms; do
    grep -q "wyx $command" "$work/man.txt" || fail "the man page does not show \"wyx $command\""
done

# A consumer project finds the package and runs against a private home.
cmake -S tests/package/consumer -B "$work/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/root/usr" >"$work/consumer-configure.log" 2>&1 ||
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
