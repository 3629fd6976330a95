#!/usr/bin/env bash
# windows_imports_test.sh PROGRAM.exe  passes when the Windows program imports no DLL beyond those
# every 64-bit Windows 10 or later has: the system's own libraries and the Universal C Runtime
# (its api-ms-win-crt-* sets). A library of the build (a C++ runtime, OpenSSL, libmosquitto) linked
# as a DLL instead of statically would make the program fail to start on a user's machine; msvcrt.dll
# would mean the build linked the old C runtime instead of UCRT.
set -euo pipefail
program=$1
objdump=x86_64-w64-mingw32-objdump
[ -f "$program" ] || { echo "no $program: build the windows preset first" >&2; exit 1; }
system_dlls='^(kernel32|kernelbase|ntdll|advapi32|user32|gdi32|ws2_32|crypt32|bcrypt|secur32|shell32|ole32|oleaut32|rpcrt4|ucrtbase|api-ms-win-crt-[a-z0-9-]+|api-ms-win-core-[a-z0-9-]+)\.dll$'
imports=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$imports" ] || { echo "$objdump found no imports in $program" >&2; exit 1; }
foreign=$(tr 'A-Z' 'a-z' <<<"$imports" | grep -v -E "$system_dlls" || true)
if [ -n "$foreign" ]; then
  echo "$program imports DLLs other than the system's own and UCRT's:" >&2
  echo "$foreign" >&2
  exit 1
fi
echo "$program imports only system DLLs:" $imports
