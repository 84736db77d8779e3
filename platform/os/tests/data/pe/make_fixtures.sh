#!/usr/bin/env bash
# Builds the tiny Windows programs the version reader is tested on (needs the mingw-w64 toolchain):
# versioned.exe carries FILEVERSION 1,2,3,4 and PRODUCTVERSION 5,6,7,8; unversioned.exe has no
# version resource.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/main.c" <<'C'
int entry(void) { return 0; }
C
cat > "$work/version.rc" <<'RC'
1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "FileVersion", "1.2.3.4\0"
      VALUE "ProductVersion", "5.6.7.8\0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
x86_64-w64-mingw32-windres "$work/version.rc" -O coff -o "$work/version.o"
x86_64-w64-mingw32-gcc -nostdlib -e entry -s -o "$here/versioned.exe" "$work/main.c" "$work/version.o"
x86_64-w64-mingw32-gcc -nostdlib -e entry -s -o "$here/unversioned.exe" "$work/main.c"
