#!/bin/sh
# Rebuilds the seeds of the Authenticode target: the upgrader's test installers, made small (no C
# runtime), signed by fresh test roots that the target trusts (authenticode-ca.pem beside this script),
# and the certificate-table forgeries of the signed one (forge_installer.cpp).
#   fuzz/seeds/make_authenticode_seeds.sh      (from the repository's root)
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'int entry(void) { return 0; }\n' >"$work/installer.c"
cp upgrader/tests/fixtures/version.rc "$work/"
INSTALLER_CFLAGS="-nostdlib -Wl,-e,entry" sh upgrader/tests/fixtures/make_installers.sh "$work" "$work/out"
for name in signed tampered untrusted md5 expired expired-timestamped; do
    cp "$work/out/$name.exe" "fuzz/corpus/authenticode/$name.exe"
done
c++ -std=c++20 -O1 -Iupgrader/tests -o "$work/forge_installer" fuzz/seeds/forge_installer.cpp
"$work/forge_installer" "$work/out/signed.exe" fuzz/corpus/authenticode
cat "$work/out/ca.pem" "$work/out/past-ca.pem" >fuzz/seeds/authenticode-ca.pem
