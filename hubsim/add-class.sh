#!/usr/bin/env bash
# Registers a class's devices from a roster and writes each one's connection string to a file.
usage="usage: hubsim/add-class.sh STATE_DIR ROSTER OUT_DIR

ROSTER is CSV when its first line names its columns: an id column (titled device id, device, id,
username or login, in any case; the first of these it has) and the student's name (name, full
name, display name, student; or first name and last name), other columns left out; separated by
commas or semicolons, quoted as RFC 4180 has it. Otherwise it holds one device a line, as
ID [NAME...]; blank lines and lines starting with # are left out, blanks around and CR LF line ends
are taken. Every id not yet registered in STATE_DIR is registered with a fresh random key, enabled;
one already registered keeps its key and its enabled state, so that running it again changes
nothing. The names are kept in the registry beside the ids (class-status.sh shows them). For each
id it writes OUT_DIR/FILE.connection (mode 0600) holding the device's connection string, as
add-device.sh prints it:
HostName=NAME;DeviceId=ID;SharedAccessKey=KEY
NAME being the hub's first name (start.sh --host), else localhost; and OUT_DIR/ca.crt, the CA the
devices trust. FILE is the id itself where that is a file name that Windows and Linux both keep,
else the name the hub gives the device's own files (see hubsim/README.md): a:b.connection would not
do on Windows, a%3Ab.connection does. Beside each it writes OUT_DIR/FILE.handout.txt, the student's
steps on Linux and Windows with that file's name, the HostName and the CA's fingerprint, to hand out
or print. It ends with the CA file and its fingerprint, for the teacher to read out.
A line that is not a device id the hub takes, an id given twice, two ids that differ only in
upper and lower case (Windows would take their files for one), a name over 200 bytes or not UTF-8
text is an error: every bad line is reported (the first 20, then how many more), and nothing is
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
[ -x "$hubsim_service" ] || fail "'$hubsim_service' not found (build the hubsim-service target or set HUBSIM_SERVICE)"
# The roster is read by the hub's own code (hubsim/roster.h), which reports every bad line at once:
# each device as ID, its file's name and the student's name, tab-separated, one a line.
rows=$("$hubsim_service" roster add-class.sh "$roster") || exit 1
ids=() names=() students=()
while IFS=$'\t' read -r id name student; do
  ids+=("$id") names+=("$name") students+=("$student")
done <<< "$rows"

set_hub_host_name "$state"
[ -f "$state/ca.crt" ] || fail "no hub has been started in '$state' (start.sh makes its CA)"
no_links "$state/ca.crt" "$state/ca.key"
[ -f "$state/ca.key" ] ||
  fail "the CA of '$state' is made anew at the hub's next start (it has no ca.key): start the hub first"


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
    fail "the registry's entry of '${ids[i]}' is malformed (add-device.sh gives it a new one)"
  [ -n "${entries[i]}" ] || missing+=("${ids[i]}")
done

# The students' names the registry does not hold yet (a name the roster gives replaces another).
renamed=$(jq -r --rawfile ids <(id_lines) --rawfile students <(printf '%s\n' "${students[@]}") '
  ($ids | split("\n") | .[:-1]) as $ids | ($students | split("\n")) as $students
  | . as $registry
  | [range(0; $ids | length) | select($students[.] != "" and ($registry.devices[$ids[.]].name // "") != $students[.])]
  | length' <<< "$(cat "$registry" 2>/dev/null || echo '{"devices": {}}')") || fail "cannot read $registry"

# ---- Registered: the new ids, each with a fresh key, and the names, in one change of the registry ----
if ((${#missing[@]} > 0)) || [ "$renamed" != 0 ]; then
  # The keys reach jq through a pipe, the ids through another: its arguments are visible to every user.
  new_keys() { for _ in "${ids[@]}"; do openssl rand -base64 32; done; }
  update_registry "$state" '
    ($ids | split("\n") | .[:-1]) as $ids | ($keys | split("\n")) as $keys
    | ($students | split("\n")) as $students
    | reduce range(0; $ids | length) as $i (.;
        (if .devices | has($ids[$i]) then . else .devices[$ids[$i]] = {"key": $keys[$i], "enabled": true} end)
        | if $students[$i] != "" then .devices[$ids[$i]].name = $students[$i] else . end)' \
    --rawfile ids <(id_lines) --rawfile keys <(new_keys) --rawfile students <(printf '%s\n' "${students[@]}")
  mapfile -t entries < <(registered || echo "?")
  [ ${#entries[@]} -eq ${#ids[@]} ] && [ "${entries[-1]}" != "?" ] || fail "cannot read $registry"
fi

# A student's handout: ID, name, the connection file's name. Plain text with CR LF line ends, which
# both Notepad and a Linux terminal show.
handout_text() {
  local id=$1 student=$2 file=$3
  {
    echo "Connecting to the class hub${student:+: $student} (device $id)"
    echo
    echo "You get two files: $file (your device's connection string: keep it to yourself) and ca.crt"
    echo "(the hub's certificate authority). The hub is HostName=$hub_host_name, port $hub_port."
    echo
    echo "First check that ca.crt is the one the teacher reads out. Its fingerprint (SHA-256) is"
    echo "  $fingerprint"
    echo
    echo "Linux, with the two files in ~/Downloads, in the course's repository:"
    echo "  openssl x509 -in ~/Downloads/ca.crt -noout -fingerprint -sha256   (must print the fingerprint above)"
    echo "  export SSL_CERT_FILE=~/Downloads/ca.crt"
    echo "  IOTHUB_DEVICE_CONNECTION_STRING=\$(cat ~/Downloads/$file) ./run skypost"
    echo
    echo "Windows, in a Command Prompt in the folder of the two files:"
    echo "  powershell -c \"(Get-PfxCertificate ca.crt).GetCertHashString('SHA256')\""
    echo "      (must print the same hex digits as above, without the colons)"
    echo "  set SSL_CERT_FILE=%CD%\\ca.crt"
    echo "  set /p IOTHUB_DEVICE_CONNECTION_STRING=<$file"
    echo "  skypost.exe"
    echo
    echo "skypost prints \"Sending message 1 to IoTHub\" and its confirmation, five times. If it cannot"
    echo "connect, your machine must reach $hub_host_name: tell the teacher what skypost printed."
  } | sed 's/$/\r/'
}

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
  printf '%-8s %s%s -> %s\n' "$state_of_device" "${ids[i]}" "${students[i]:+ (${students[i]})}" "$out/${names[i]}"
done
# What each student is handed beside the two files: the steps, with the student's own file name.
fingerprint=$(openssl x509 -in "$state/ca.crt" -noout -fingerprint -sha256 2>/dev/null) ||
  fail "cannot read the fingerprint of $state/ca.crt"
fingerprint=${fingerprint#*=}
for i in "${!ids[@]}"; do
  handout=${names[i]%.connection}.handout.txt
  handout_text "${ids[i]}" "${students[i]}" "${names[i]}" > "$out/.handout.new" &&
    mv -f "$out/.handout.new" "$out/$handout" || fail "cannot write $out/$handout"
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
echo "CA fingerprint (SHA-256): $fingerprint"
echo "Handouts: $out/*.handout.txt, one beside each connection file"
