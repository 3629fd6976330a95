#!/usr/bin/env bash
# tools/windows-libs.sh [--where]
# OpenSSL and libmosquitto for the 64-bit Windows build (mingw-w64 against UCRT), which Debian does
# not ship for that target. They are built, static, from Debian's source packages of the versions
# the Linux build uses (those of the installed libssl-dev and libmosquitto-dev), fetched with apt
# from the deb-src twins of the machine's own apt sources, into a cache outside any build folder:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/course-programs/windows-libs/<openssl>-<mosquitto>-<toolchain>
# Only the first build pays (minutes); later builds and later clones reuse the folder. The folder
# appears whole or not at all: it is built in a temporary folder beside it and renamed, under a
# lock, so that builds running at once build it once and an interrupted build leaves nothing.
# Prints the folder on standard output (progress goes to standard error). With --where it only
# prints the folder when it exists, and fails when it does not.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
where_only=0
[ "${1:-}" = --where ] && where_only=1

# Bump when the way the libraries are built changes, so that an older cache is not used.
recipe=2
target=x86_64-w64-mingw32
cc=$target-gcc-win32

fail() { echo "windows-libs: $*" >&2; exit 1; }
installed_source() {  # BINARY_PACKAGE: its source package and that package's version
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1" 2>/dev/null | head -n 1
}
command -v dpkg-query >/dev/null || fail "needs a Debian system (dpkg-query)"
command -v "$cc" >/dev/null || fail "$cc not found (Debian package g++-mingw-w64-x86-64-win32)"
read -r openssl_source openssl_version < <(installed_source libssl-dev) || true
read -r mosquitto_source mosquitto_version < <(installed_source libmosquitto-dev) || true
[ -n "${openssl_version:-}" ] || fail "libssl-dev is not installed: its version is the one to build"
[ -n "${mosquitto_version:-}" ] || fail "libmosquitto-dev is not installed: its version is the one to build"

# The toolchain: compiler version and the mingw-w64 runtime's package version.
runtime_version=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev 2>/dev/null || echo unknown)
toolchain="gcc$($cc -dumpfullversion)-mingw$runtime_version-ucrt-r$recipe"
key="openssl$openssl_version-mosquitto$mosquitto_version-$toolchain"
key=${key//[:\/ ]/_}
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/course-programs/windows-libs
cache=$cache_root/$key

if [ -f "$cache/built-from.txt" ]; then
  echo "$cache"
  exit 0
fi
[ "$where_only" -eq 0 ] || exit 1

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
if ! flock -n 9; then
  echo "windows-libs: another build of the cache is running; waiting for it" >&2
  flock 9
fi
if [ -f "$cache/built-from.txt" ]; then  # built meanwhile by the one we waited for
  echo "$cache"
  exit 0
fi

# Holding the lock, no other build is running: what an interrupted one left behind goes.
rm -rf "$cache_root"/.building.*
started=$SECONDS
work=$(mktemp -d "$cache_root/.building.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "windows-libs: building OpenSSL $openssl_version and libmosquitto $mosquitto_version for Windows (once; minutes) into $cache" >&2

# A private apt setup: the deb-src twins of the machine's sources, with lists of its own, so that
# neither the system's sources nor its package lists change.
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  if [ -f "$f" ]; then sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/${f##*/}"; fi
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  if [ -f "$f" ]; then sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"; fi
done
apt_options=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Dir::Cache::pkgcache=
  -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
[ "$(id -u)" -eq 0 ] || apt_options+=(-o Debug::NoLocking=1)
log=$work/log
run_logged() {  # runs a command with its output in the log, shown when it fails
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "failed: $*"
  fi
}
run_logged apt-get "${apt_options[@]}" update

# Fetches and unpacks SOURCE at VERSION into folder NAME. When the archive no longer holds that
# version (the installed package is older than the archive's), the newest version it does hold is
# used instead, and said so.
fetch() {  # SOURCE VERSION NAME
  local source=$1 wanted=$2 name=$3 version
  local versions
  versions=$(apt-cache "${apt_options[@]}" showsrc "$source" | sed -n 's/^Version: //p' | sort -u |
             sort -r -V)
  for version in "$wanted" $versions; do
    [ "$version" = "$wanted" ] || grep -qxF "$version" <<<"$versions" || continue
    rm -rf "$work/fetch" && mkdir -p "$work/fetch"
    if (cd "$work/fetch" && apt-get "${apt_options[@]}" source "$source=$version") >>"$log" 2>&1; then
      [ "$version" = "$wanted" ] ||
        echo "windows-libs: the archive no longer holds $source $wanted; built $version instead" >&2
      mv "$work/fetch/$source-"*/ "$work/$name"
      echo "$source $version" >>"$work/built-from"
      return 0
    fi
  done
  tail -n 20 "$log" >&2
  fail "apt-get source $source=$wanted failed"
}
fetch "$openssl_source" "$openssl_version" openssl
fetch "$mosquitto_source" "$mosquitto_version" mosquitto

# Both libraries are compiled against UCRT, as the programs are (see cmake/mingw-w64-ucrt.cmake).
out=$work/out
mkdir -p "$out"
"$cc" -dumpspecs | sed 's/-lmsvcrt/-lucrt/g' >"$work/ucrt.specs"
ucrt_flags=("-specs=$work/ucrt.specs" -D_UCRT -D__MSVCRT_VERSION__=0xE00)
jobs=$(nproc)

# OpenSSL: libcrypto and libssl only (its programs and manuals are not built), for a TLS 1.2/1.3 client; what such a client never uses is
# left out, which also shortens the build.
# The folders compiled into libcrypto (its configuration file, default certificates, engines and
# modules) are looked up on the user's machine: left at the install prefix, they would name this
# machine's temporary folder, which on Windows is a path on the current drive that any user may
# create, and so plant an openssl.cnf that every program reads. They go where only administrators
# can write, as for any installed Windows program. (Set for make: Configure would take a Windows
# path, not being absolute here, as one below the prefix.)
ssl_dir="C:/Program Files/Common Files/SSL"
echo "windows-libs: OpenSSL" >&2
(cd "$work/openssl" &&
  run_logged env CC="$cc" AR=$target-ar RANLIB=$target-ranlib RC=$target-windres \
    perl Configure mingw64 --prefix="$out" --libdir=lib "${ucrt_flags[@]}" \
    no-shared no-module no-dso no-engine no-legacy no-tests no-autoload-config \
    no-ssl3 no-tls1 no-tls1_1 no-dtls no-srp no-comp no-srtp no-sctp no-ct no-ts no-cms \
    no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-whirlpool no-seed no-camellia no-aria \
    no-bf no-cast no-sm2 no-sm3 no-sm4 no-siphash no-gost &&
  run_logged make -j"$jobs" OPENSSLDIR="$ssl_dir" ENGINESDIR="$ssl_dir/engines-3" MODULESDIR="$ssl_dir/ossl-modules" build_libs &&
  run_logged make install_dev)

# libmosquitto: the static library alone, with TLS, without threads, SOCKS, PSK or cJSON.
echo "windows-libs: libmosquitto" >&2
run_logged cmake -S "$work/mosquitto" -B "$work/mosquitto-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-ucrt.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DOPENSSL_ROOT_DIR="$out" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DOPENSSL_INCLUDE_DIR="$out/include" -DOPENSSL_CRYPTO_LIBRARY="$out/lib/libcrypto.a" \
  -DOPENSSL_SSL_LIBRARY="$out/lib/libssl.a" -DLIB_EAY="$out/lib/libcrypto.a" -DSSL_EAY="$out/lib/libssl.a" \
  -DWITH_STATIC_LIBRARIES=ON -DWITH_THREADING=OFF -DWITH_TLS=ON -DWITH_TLS_PSK=OFF -DWITH_SOCKS=OFF \
  -DWITH_SRV=OFF -DWITH_CJSON=OFF -DWITH_BUNDLED_DEPS=ON -DWITH_CLIENTS=OFF -DWITH_BROKER=OFF \
  -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF -DWITH_LIB_CPP=OFF
run_logged cmake --build "$work/mosquitto-build" --target libmosquitto_static -j"$jobs"
cp "$work/mosquitto-build/lib/libmosquitto_static.a" "$out/lib/"
cp "$work/mosquitto/include/mosquitto.h" "$work/mosquitto/include/mqtt_protocol.h" "$out/include/"

# What the folder holds and where it came from; its presence marks a finished cache.
seconds=$((SECONDS - started))
{
  echo "Static OpenSSL and libmosquitto for $target (UCRT), built by tools/windows-libs.sh in $seconds s."
  echo "Stands for the Linux build's libssl-dev $openssl_version and libmosquitto-dev $mosquitto_version."
  echo "Built from Debian source packages:"
  sed 's/^/  /' "$work/built-from"
  echo "Toolchain: $toolchain"
} >"$out/built-from.txt"
rm -rf "$cache"
mv -T "$out" "$cache"
echo "windows-libs: built in $seconds s" >&2
echo "$cache"
