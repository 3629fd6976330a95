#!/usr/bin/env bash
# Registers a class's devices from a roster and writes each one's connection string to a file.
usage="usage: hubsim/add-class.sh STATE_DIR ROSTER OUT_DIR

ROSTER holds one device id a line; blank lines and lines starting with # are left out, blanks
around an id and CR LF line ends are taken. Every id not yet registered in STATE_DIR is registered
with a fresh random key, enabled; one already registered keeps its key and its enabled state, so
that running it again changes nothing. For each id it writes OUT_DIR/FILE.connection (mode 0600)
holding the device's connection string, as add-device.sh prints it:
HostName=NAME;DeviceId=ID;SharedAccessKey=KEY
NAME being the hub's first name (start.sh --host), else localhost; and OUT_DIR/ca.crt, the CA the
devices trust. FILE is the id itself where that is a file name that Windows and Linux both keep,
else the name the hub gives the device's own files (see hubsim/README.md): a:b.connection would not
do on Windows, a%3Ab.connection does.
A line that is not a device id the hub takes, an id given twice or two ids that differ only in
upper and lower case (Windows would take their files for one) is an error: then nothing is
registered or written. The hub must have been started in STATE_DIR (which makes its CA). OUT_DIR is
created (mode 0700) when missing; an existing one must belong to you and be writable by nobody else.
A device id is 1 to 128 characters from A-Z a-z 0-9 - . _ : @ = ! , ( ) * \$ ' % (the hub's rule,
cmake/device_id.cmake)."
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ $# -eq 3 ] && [[ "$1" != -* ]] || { echo "$usage" >&2; exit 2; }
state=$(state_dir "$1")
roster=$2 out=$3

# ---- Everything is checked before anything is registered or written ----
[ -f "$roster" ] && [ -r "$roster" ] || fail "cannot read the roster '$roster'"
# The shell would drop a NUL byte of a line silently, and take what is left for an id.
[ "$(tr -d '\000' < "$roster" | wc -c)" = "$(wc -c < "$roster")" ] || fail "$roster holds a NUL byte"
ids=() number=0
declare -A line_of=()
while IFS= read -r line || [ -n "$line" ]; do
  number=$((number + 1))
  # Blanks around the id, the CR of a CR LF line end among them.
  line=${line#"${line%%[![:space:]]*}"}
  line=${line%"${line##*[![:space:]]}"}
  [ -n "$line" ] && [[ "$line" != "#"* ]] || continue
  is_device_id "$line" || fail "$roster:$number: '$line' is not a valid device id ($device_id_rule)"
  [ -z "${line_of[$line]:-}" ] || fail "$roster:$number: '$line' is there twice (first on line ${line_of[$line]})"
  line_of[$line]=$number
  ids+=("$line")
done < "$roster"
((${#ids[@]} > 0)) || fail "$roster: no device id in it"

set_hub_host_name "$state"
[ -f "$state/ca.crt" ] || fail "no hub has been started in '$state' (start.sh makes its CA)"
no_links "$state/ca.crt" "$state/ca.key"
[ -f "$state/ca.key" ] ||
  fail "the CA of '$state' is made anew at the hub's next start (it has no ca.key): start the hub first"

[ -x "$hubsim_service" ] || fail "'$hubsim_service' not found (build the hubsim-service target or set HUBSIM_SERVICE)"
mapfile -t names < <("$hubsim_service" file-name "${ids[@]}" || echo "?")
[ ${#names[@]} -eq ${#ids[@]} ] && [ "${names[-1]}" != "?" ] || fail "cannot name the connection files"
declare -A id_of_name=()
for i in "${!ids[@]}"; do
  folded=${names[i],,}
  other=${id_of_name[$folded]:-}
  [ -z "$other" ] || fail "$roster:${line_of[${ids[i]}]}: '${ids[i]}' and '$other' (line ${line_of[$other]}) differ only in upper and lower case, and Windows would take their files for one"
  id_of_name[$folded]=${ids[i]}
done

if [ -e "$out" ]; then
  out=$(private_dir "$out" "output folder")
  [ "$out" != "$state" ] || fail "the output folder must not be the state folder"
  for name in ca.crt .ca.crt.new .connection.new "${names[@]}"; do
    no_links "$out/$name"
    [ ! -e "$out/$name" ] || [ -f "$out/$name" ] || fail "'$out/$name' is not a file"
  done
fi

command -v jq >/dev/null || fail "jq is not installed (Debian package jq)"
registry=$state/registry.json
# The ids as jq reads them, one a line, and whether each is registered with a key ("" when not).
id_lines() { printf '%s\n' "${ids[@]}"; }
registered() {
  [ -f "$registry" ] || { for _ in "${ids[@]}"; do echo; done; return; }
  jq -r --rawfile ids <(id_lines) '
    ($ids | split("\n") | .[:-1])[] as $id
    | .devices[$id]
    | if . == null then ""
      elif (.key | type) == "string" and .key != "" and (.enabled | type) == "boolean" then "\(.enabled) \(.key)"
      else "malformed" end' "$registry"
}
mapfile -t entries < <(registered || echo "?")
[ ${#entries[@]} -eq ${#ids[@]} ] && [ "${entries[-1]}" != "?" ] || fail "cannot read $registry"
missing=()
for i in "${!ids[@]}"; do
  [ "${entries[i]}" != malformed ] ||
    fail "$roster:${line_of[${ids[i]}]}: the registry's entry of '${ids[i]}' is malformed (add-device.sh gives it a new one)"
  [ -n "${entries[i]}" ] || missing+=("${ids[i]}")
done

# ---- Registered: the new ids, each with a fresh key, in one change of the registry ----
if ((${#missing[@]} > 0)); then
  # The keys reach jq through a pipe, the ids through another: its arguments are visible to every user.
  new_keys() { for _ in "${missing[@]}"; do openssl rand -base64 32; done; }
  update_registry "$state" '
    ($ids | split("\n") | .[:-1]) as $ids | ($keys | split("\n")) as $keys
    | reduce range(0; $ids | length) as $i (.;
        if .devices | has($ids[$i]) then . else .devices[$ids[$i]] = {"key": $keys[$i], "enabled": true} end)' \
    --rawfile ids <(printf '%s\n' "${missing[@]}") --rawfile keys <(new_keys)
  mapfile -t entries < <(registered || echo "?")
  [ ${#entries[@]} -eq ${#ids[@]} ] && [ "${entries[-1]}" != "?" ] || fail "cannot read $registry"
fi

# ---- Written: each connection file, then the CA (each a new file renamed over the old one) ----
mkdir -p "$out" || fail "cannot create the output folder '$out'"
out=$(private_dir "$out" "output folder")
for i in "${!ids[@]}"; do
  entry=${entries[i]}
  [ -n "$entry" ] && [ "$entry" != malformed ] || fail "the registry's entry of '${ids[i]}' changed meanwhile"
  printf 'HostName=%s;DeviceId=%s;SharedAccessKey=%s\n' "$hub_host_name" "${ids[i]}" "${entry#* }" > "$out/.connection.new" &&
    mv -f "$out/.connection.new" "$out/${names[i]}" || fail "cannot write $out/${names[i]}"
  state_of_device=kept
  [[ " ${missing[*]} " != *" ${ids[i]} "* ]] || state_of_device=new
  [ "${entry%% *}" = true ] || state_of_device=disabled
  printf '%-8s %s -> %s\n' "$state_of_device" "${ids[i]}" "$out/${names[i]}"
done
cat "$state/ca.crt" > "$out/.ca.crt.new" && chmod 644 "$out/.ca.crt.new" && mv -f "$out/.ca.crt.new" "$out/ca.crt" ||
  fail "cannot write $out/ca.crt"
# The folder is remembered (STATE_DIR/handed-out, one a line), so that add-device.sh --new-key
# rewrites the files handed out from it.
handed_out=$state/handed-out
no_links "$handed_out" "$handed_out.new"
if ! { [ -f "$handed_out" ] && grep -qxF -- "$out" "$handed_out"; }; then
  { [ ! -f "$handed_out" ] || cat "$handed_out"; printf '%s\n' "$out"; } > "$handed_out.new" &&
    mv -f "$handed_out.new" "$handed_out" || fail "cannot write $handed_out"
fi
echo "CA file: $out/ca.crt"
