# The bash completion offers the built program's options and line kinds and
# the serial devices present, case by case.
set -euo pipefail
dev=$(mktemp -d)
trap 'rm -rf "$dev"' EXIT
mkdir -p "$dev/serial/by-id" "$dev/dir" "$dev/config/vellomar"
# No profiles of the user's own; the profile checks name their own file.
export XDG_CONFIG_HOME="$dev/no-config"
touch "$dev/ttyS0" "$dev/ttyUSB0" "$dev/ttyUSB1" "$dev/serial/by-id/usb-Maker_Adapter-if00" "$dev/dir/file"

# complete LINE: what the completion offers after LINE (the cursor at its
# end), one candidate a line, sorted; "+nospace" when no blank is to follow.
complete_line() {
  bash --norc --noprofile -c '
    set -u
    source "$1"
    [ "${_vellomar_device_patterns[*]}" = "/dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*" ] ||
      echo "wrong device patterns: ${_vellomar_device_patterns[*]}"
    _vellomar_device_patterns=("${_vellomar_device_patterns[@]/#\/dev/$2}")
    [ -z "$5" ] || touch "$5"  # plugged in after the completion was loaded
    compopt() { [ "$2" = nospace ] && nospace=1; }
    nospace=
    COMP_LINE=$3
    COMP_POINT=${#COMP_LINE}
    read -r -a COMP_WORDS <<<"$COMP_LINE"
    COMP_WORDS[0]=$4
    _vellomar
    printf "%s\n" "${COMPREPLY[@]}" | sort
    [ -z "$nospace" ] || echo +nospace
  ' _ "$SOURCE_DIR/completion/vellomar.bash" "$dev" "$1" "$BUILD_DIR/vellomar" "${2-}"
}

status=0
check() {
  local got
  got=$(complete_line "$1" "${3-}")
  if [ "$got" != "$2" ]; then
    echo "FAIL: after '$1' the completion offers:"; echo "$got"; echo "instead of:"; echo "$2"; status=1
  fi
}

options=$("$BUILD_DIR/vellomar" --help | grep -o -- '^ *--[a-z0-9-]*' | tr -d ' ' | sort)
[ -n "$options" ] || { echo "FAIL: --help lists no options"; exit 1; }
# The line kinds, as --help lists them: kinds with a variable part by their
# prefix (tcp:).
kinds=$("$BUILD_DIR/vellomar" --help | awk '
  /^LINE: / { in_kinds = 1; sub(/^LINE:/, "     ") }
  /^[^ ]/ { in_kinds = 0 }
  in_kinds && match($0, /^ +[a-z0-9]+:?[^ ]*  /) { t = $1; match(t, /^[a-z0-9]+:?/); print substr(t, 1, RLENGTH) }' | sort)
for kind in loopback pty none; do
  grep -qx "$kind" <<<"$kinds" || { echo "FAIL: --help lists no line kind $kind"; exit 1; }
done
check "vellomar " "$options"
check "vellomar --" "$options"
check "vellomar --ver" "--version"
check "vellomar --com1 lo" "loopback"
check "vellomar --com2 " "$(printf '%s\n' "$dev/serial/by-id/usb-Maker_Adapter-if00" "$dev/ttyS0" "$dev/ttyUSB0" "$dev/ttyUSB1" $kinds | sort)"
check "vellomar --com1 $dev/ttyU" "$(printf '%s\n' "$dev/ttyUSB0" "$dev/ttyUSB1")"
check "vellomar --com1=p" "pty"
check "vellomar --com1=$dev/ttyS" "$dev/ttyS0"
check "vellomar --com1 $dev/di" "$(printf '%s\n' "$dev/dir/" +nospace)"
check "vellomar --com1 pty --com2 n" "none"
check "vellomar --com1 pty x" ""
# Map names, as --help lists them, after an option that takes MAPS; several
# joined by commas.
maps=$("$BUILD_DIR/vellomar" --help | awk '
  /^MAPS: / { in_maps = 1; next }
  /^[^ ]/ { in_maps = 0 }
  in_maps && match($0, /^ +[a-z0-9]+  /) { print $1 }' | sort)
if [ -n "$maps" ]; then
  check "vellomar --imap " "$maps"
  check "vellomar --omap lf" "$(grep '^lf' <<<"$maps")"
  check "vellomar --com1-omap=bsdel,ign" "$(grep '^ign' <<<"$maps" | sed 's/^/bsdel,/')"
  check "vellomar --imap crlf --vt" "--vt-keys"
fi
grep -qx -- --listen <<<"$options" && check "vellomar --listen " ""
if grep -qx "tcp:" <<<"$kinds"; then
  check "vellomar --com1 tc" "$(printf '%s\n' tcp: +nospace)"
  check "vellomar --com1=tc" "$(printf '%s\n' tcp: +nospace)"
fi
check "vellomar --com1 $dev/ttyA" "$dev/ttyACM0" "$dev/ttyACM0"
grep -qx -- --log <<<"$options" && check "vellomar --log $dev/di" "$(printf '%s\n' "$dev/dir/" +nospace)"
grep -qx -- --log <<<"$options" && check "vellomar --log=$dev/dir/f" "$dev/dir/file"
# The profiles' names, where no option wants an argument.
printf '[default]\ncom2 = none\n[board1]\ncom1 = pty\n[board2]\n[lab]\n' >"$dev/config/vellomar/config"
export XDG_CONFIG_HOME="$dev/config"
check "vellomar b" "$(printf '%s\n' board1 board2)"
check "vellomar --vt-keys l" "lab"
check "vellomar " "$(printf '%s\n' $options board1 board2 lab | sort)"
check "vellomar --com1 l" "loopback"
exit $status
