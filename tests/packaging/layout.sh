# shellcheck shell=bash
# Checks shared by the install and package tests; sourced, not run. A failed check prints why and
# sets the caller's `failed`.
# shellcheck disable=SC2034

# expect_layout <host dir> <product version>
# The installed layout of the README, the version text of the Skein folder, and exactly the public
# headers a host compiles against.
expect_layout() {
    local dir=$1 version=$2 data
    data=$(dirname "${BASH_SOURCE[0]}")/data
    local -a expected
    mapfile -t expected < <(grep -v '^#' "$data/layout.txt")
    for path in "${expected[@]}"; do
        if [ ! -e "$dir/$path" ]; then
            echo "FAIL: $path is missing from $dir"
            failed=1
        fi
    done
    if [ "$(head -n 1 "$dir/Skein/html/version.txt" 2>/dev/null)" != "$version" ]; then
        echo "FAIL: Skein/html/version.txt does not start with $version"
        failed=1
    fi
    if ! diff -u "$data/headers.txt" <(cd "$dir/include" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); then
        echo "FAIL: the public headers differ from headers.txt (- expected, + installed)"
        failed=1
    fi
}

# expect_sonames <host dir> <major version>
# Every shared library carries its SONAME lib*.so.<major>, and both that name and the plain lib*.so
# lead to it. The libraries of the Skein folder are files under their plain names, since the tool's
# self-update replaces them by those names; the others are named by their full version.
expect_sonames() {
    local dir=$1 major=$2 library soname
    for library in Skein/libSkeinUtilities.so Skein/libSkeinHelper.so; do
        if [ ! -f "$dir/$library" ] || [ -L "$dir/$library" ]; then
            echo "FAIL: $library is not a plain file"
            failed=1
        fi
    done
    while IFS= read -r library; do
        soname=$(readelf -d "$library" | sed -nE 's/.*Library soname: \[(.*)\]/\1/p')
        local base
        base=$(basename "$library" | sed -E 's/\.so(\..*)?$/.so/')
        if [ "$soname" != "$base.$major" ]; then
            echo "FAIL: $library has SONAME '$soname', expected $base.$major"
            failed=1
        fi
        for name in "$base" "$base.$major"; do
            if [ "$(readlink -f "$(dirname "$library")/$name")" != "$(readlink -f "$library")" ]; then
                echo "FAIL: $(dirname "$library")/$name does not lead to $(basename "$library")"
                failed=1
            fi
        done
    done < <(find "$dir" -type f -name 'lib*.so*')
    if [ -z "$(find "$dir" -type f -name 'lib*.so*')" ]; then
        echo "FAIL: no versioned shared libraries under $dir"
        failed=1
    fi
}
