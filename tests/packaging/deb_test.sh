#!/usr/bin/env bash
# cpack -G DEB builds the three packages; unpacked together they give the README's layout under
# /opt/kestrel, no file belongs to two of them, the dependencies were read from the binaries, the
# development and tools packages require the product of the same version, and dpkg installs and
# removes them cleanly.
# usage: deb_test.sh <build dir> <work dir> <version>
set -euo pipefail
build=$1 work=$2 version=$3
failed=0
source "$(dirname "$0")/layout.sh"

rm -rf "$work"
mkdir -p "$work"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log") ||
    { cat "$work/cpack.log"; exit 1; }

declare -A debs
for package in kestrel kestrel-dev kestrel-tools; do
    debs[$package]=$(find "$work/out" -maxdepth 1 -name "${package}_${version}_*.deb" | head -n 1)
    if [ -z "${debs[$package]}" ]; then
        echo "FAIL: no package $package $version in $work/out"
        ls "$work/out"
        exit 1
    fi
    dpkg-deb -x "${debs[$package]}" "$work/root"
done

expect_layout "$work/root/opt/kestrel" "$version"
expect_sonames "$work/root/opt/kestrel" "${version%%.*}"

duplicates=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb" | grep -v '^d' | awk '{print $6}'; done |
    sort | uniq -d)
if [ -n "$duplicates" ]; then
    echo "FAIL: files in more than one package: $duplicates"
    failed=1
fi

expect_depends() {
    local package=$1 pattern=$2 depends
    depends=$(dpkg-deb -f "${debs[$package]}" Depends)
    if ! grep -qE "$pattern" <<<"$depends"; then
        echo "FAIL: $package does not depend on $pattern: $depends"
        failed=1
    fi
}
# Read from the binaries by dpkg-shlibdeps.
expect_depends kestrel '(^|, )libc6 \(>= '
expect_depends kestrel '(^|, )libqt6widgets6 \(>= '
expect_depends kestrel '(^|, )libcurl4 \(>= '
expect_depends kestrel '(^|, )qt6-qpa-plugins'
expect_depends kestrel-tools '(^|, )libc6 \(>= '
for package in kestrel-dev kestrel-tools; do
    expect_depends "$package" "(^|, )kestrel \\(= $version\\)"
done
# dpkg installs the three into an empty root (their dependencies are apt's part, checked above) and
# removes them without leaving a file behind. Needs root, as dpkg does.
if [ "$(id -u)" = 0 ]; then
    root=$work/dpkg-root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    dpkg=(dpkg --root="$root" --log=/dev/null --force-script-chrootless)
    if ! "${dpkg[@]}" --force-depends -i "${debs[@]}" >"$work/dpkg-install.log" 2>&1 ||
        [ ! -e "$root/opt/kestrel/libSkeinController.so" ]; then
        echo "FAIL: dpkg could not install the packages:"
        cat "$work/dpkg-install.log"
        failed=1
    fi
    if ! "${dpkg[@]}" -r kestrel-tools kestrel-dev kestrel >"$work/dpkg-remove.log" 2>&1; then
        echo "FAIL: dpkg could not remove the packages:"
        cat "$work/dpkg-remove.log"
        failed=1
    fi
    left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/*")
    if [ -n "$left" ]; then
        echo "FAIL: removing the packages left behind: $left"
        failed=1
    fi
else
    echo "not root: the dpkg install and removal are not tried"
fi
exit $failed
