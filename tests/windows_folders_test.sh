#!/usr/bin/env bash
# windows_folders_test.sh PROGRAM.exe  passes when the folders that the OpenSSL linked into the
# Windows program looks up on the user's machine (its configuration file, default certificates,
# engines, modules) lie under C:/Program Files, where only administrators can write. A folder of the
# build machine (/root/..., /home/..., /tmp/...) there names a path on the current drive, which any
# user can create, and an openssl.cnf planted in it would be read by the program.
set -euo pipefail
program=$1
[ -f "$program" ] || { echo "no $program: build the windows preset first" >&2; exit 1; }
texts=$(x86_64-w64-mingw32-strings -a "$program")
build_paths=$(grep -E '^/(root|home|tmp|var|build)/' <<<"$texts" || true)
if [ -n "$build_paths" ]; then
  echo "$program names folders of the build machine, which a user could create on Windows:" >&2
  echo "$build_paths" >&2
  exit 1
fi
cert_files=$(grep -E '/cert\.pem$' <<<"$texts" || true)
[ -n "$cert_files" ] || { echo "$program names no default certificate file: is OpenSSL linked in?" >&2; exit 1; }
elsewhere=$(grep -v '^C:/Program Files/' <<<"$cert_files" || true)
if [ -n "$elsewhere" ]; then
  echo "$program's default certificate file (and so OpenSSL's folder) is not under C:/Program Files:" >&2
  echo "$elsewhere" >&2
  exit 1
fi
echo "$program looks OpenSSL's files up in:" $cert_files
