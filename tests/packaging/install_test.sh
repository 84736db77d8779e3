#!/usr/bin/env bash
# `cmake --install` into a fresh prefix gives the README's layout with versioned libraries whose
# symbols all resolve there, and a host builds against that prefix alone: the example host through
# find_package(Kestrel), and once more through the pkg-config files. The example then runs from the
# prefix, beside the Skein folder, as a host client does.
# usage: install_test.sh <build dir> <source dir> <work dir> <version> [compiler flags]
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 flags=${5:-}
failed=0
source "$(dirname "$0")/layout.sh"

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

expect_layout "$prefix" "$version"
expect_sonames "$prefix" "${version%%.*}"

# Every library and program finds all it needs in the prefix and the system; dev/next holds a newer
# tool build for the self-update demo, which runs only once copied into Skein/.
while IFS= read -r file; do
    [[ $file == "$prefix/dev/next/"* ]] && continue
    if file -b "$file" | grep -q '^ELF'; then
        problems=$(ldd -r "$file" 2>&1 | grep -E 'not found|undefined symbol' || true)
        if [ -n "$problems" ]; then
            echo "FAIL: $file does not resolve in the installed layout:"
            echo "$problems"
            failed=1
        fi
    fi
done < <(find "$prefix" -type f -perm -u+x -o -type f -name '*.so*')

# The example host, built only against the installed package.
cmake -S "$source/examples/host" -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    >"$work/example-configure.log"
cmake --build "$work/example" >"$work/example-build.log" || { cat "$work/example-build.log"; exit 1; }
cmake --install "$work/example" --prefix "$prefix" >/dev/null

# It runs from the prefix with its own runtime and configuration folders.
run=$work/run
mkdir -p "$run/xdg-runtime" "$run/home" "$run/config"
chmod 0700 "$run/xdg-runtime"
if ! XDG_RUNTIME_DIR=$run/xdg-runtime XDG_CONFIG_HOME=$run/config HOME=$run/home \
    "$prefix/kestrel-example-host" "$run/host" >"$work/example.out" 2>"$work/example.err"; then
    echo "FAIL: the example host failed:"
    cat "$work/example.out" "$work/example.err"
    failed=1
fi
cat "$work/example.out"
expect_line() {
    if ! grep -qE "$1" "$work/example.out"; then
        echo "FAIL: the example host did not print a line matching: $1"
        failed=1
    fi
}
expect_line '^controller: device id [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$'
expect_line '^controller: ticket id [0-9a-fA-F]{40}$'
expect_line '^statistics: Initialize 1, UserLogin 1, FeatureClick 1$'
# Init reached the helper, which wrote the shared configuration; the statistics reached the spool.
if [ ! -f "$run/host/config/SkeinConfiguration.json" ]; then
    echo "FAIL: the helper wrote no configuration for the example host"
    failed=1
fi
for event in PARLOSTATISTICS-UserLogin PARLOSTATISTICS-FeatureClick; do
    if ! grep -q "\"$event\"" "$run/host/spool/events.jsonl" 2>/dev/null; then
        echo "FAIL: $event is not in the statistics spool"
        failed=1
    fi
done

# The pkg-config files: the example's sources compile and link with their flags alone.
pc_flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs kestrel-skeincontroller \
    kestrel-parlo-statistics)
# shellcheck disable=SC2086
if ! c++ -std=c++20 $flags "$source/examples/host/main.cpp" "$source/examples/host/ExampleProvider.cpp" \
    $pc_flags -o "$work/pkg-config-host" 2>"$work/pkg-config.log"; then
    echo "FAIL: the example does not build with the pkg-config flags ($pc_flags):"
    cat "$work/pkg-config.log"
    failed=1
fi
exit $failed
