# Sourced by ./run and ./check. The presets build with Ninja; a build folder that an earlier
# version configured with another generator cannot be configured again in place, so its cache is
# dropped (the next configure starts it afresh; the sources are not touched).
forget_other_generator() {  # BUILD_FOLDER
  local cache="$1/CMakeCache.txt"
  [ -f "$cache" ] || return 0
  grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache" && return 0
  rm -rf "$cache" "$1/CMakeFiles"
}
