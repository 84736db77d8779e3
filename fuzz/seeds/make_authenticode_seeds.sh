#!/bin/sh
# Rebuilds the seeds of the Authenticode target: the upgrader's test installers, made small (no C
# runtime), signed by a fresh test root that the target trusts (authenticode-ca.pem beside this script).
#   fuzz/seeds/make_authenticode_seeds.sh      (from the repository's root)
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'int entry(void) { return 0; }\n' >"$work/installer.c"
cp upgrader/tests/fixtures/version.rc "$work/"
INSTALLER_CFLAGS="-nostdlib -Wl,-e,entry" sh upgrader/tests/fixtures/make_installers.sh "$work" "$work/out"
for name in signed tampered untrusted; do
    cp "$work/out/$name.exe" "fuzz/corpus/authenticode/$name.exe"
done
cp "$work/out/ca.pem" fuzz/seeds/authenticode-ca.pem
