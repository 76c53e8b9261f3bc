# bash completion for vellomar: its options, the line kinds and the serial
# devices present. Options and line kinds come from the program's own
# --help, so they are always those of the vellomar being completed.

# Where serial devices are looked for, at each completion: a device plugged
# in after the shell started counts.
_vellomar_device_patterns=('/dev/ttyS*' '/dev/ttyUSB*' '/dev/ttyACM*' '/dev/serial/by-id/*')

# Prints the options, then a line "LINE", then the line kinds of the help
# text on standard input. An option that takes a LINE is printed as
# "--name LINE", one that takes something else as "--name ARG"; a kind with
# a variable part (tcp:HOST:PORT) as its prefix (tcp:).
_vellomar_parse_help() {
  local line rest term kinds=() in_kinds=
  while IFS= read -r line; do
    case $line in
      "LINE: "*) in_kinds=1; line="      ${line#LINE: }" ;;
      [!\ ]*) in_kinds=; continue ;;
    esac
    rest=${line#"${line%%[! ]*}"}
    # An entry is TERM, two blanks, its text; other lines go on a text.
    [[ $rest == *"  "* ]] || continue
    term=${rest%%  *}
    if [[ $in_kinds ]]; then
      [[ $term =~ ^[a-z0-9]+:? ]] && kinds+=("${BASH_REMATCH[0]}")
    elif [[ $term == "--"*" LINE" ]]; then
      echo "${term%% *} LINE"
    elif [[ $term == "--"*" "* ]]; then
      echo "${term%% *} ARG"
    elif [[ $term == --* ]]; then
      echo "$term"
    fi
  done
  echo LINE
  printf '%s\n' "${kinds[@]}"
}

_vellomar() {
  local line=${COMP_LINE:0:COMP_POINT}
  local cur=${line##*[[:space:]]}
  local before=${line%"$cur"}
  before=${before%"${before##*[![:space:]]}"}
  local prev=${before##*[[:space:]]}

  local help options=() line_options=() arg_options=() kinds=() word in_kinds=
  help=$("${COMP_WORDS[0]}" --help 2>/dev/null | _vellomar_parse_help)
  while IFS= read -r word; do
    if [[ $word == LINE ]]; then in_kinds=1
    elif [[ $in_kinds ]]; then kinds+=("$word")
    elif [[ $word == *" LINE" ]]; then options+=("${word% LINE}"); line_options+=("${word% LINE}")
    elif [[ $word == *" ARG" ]]; then options+=("${word% ARG}"); arg_options+=("${word% ARG}")
    else options+=("$word")
    fi
  done <<<"$help"

  # A LINE after "--com1 " or in "--com1=".
  local wants_line= value=$cur prefix=
  if [[ $cur == --*=* ]]; then
    prefix=${cur%%=*}=
    value=${cur#*=}
    [[ " ${line_options[*]} " == *" ${prefix%=} "* ]] && wants_line=1
  elif [[ " ${line_options[*]} " == *" $prev "* ]]; then
    wants_line=1
  elif [[ " ${arg_options[*]} " == *" $prev "* ]]; then
    COMPREPLY=()
    return 0
  fi

  local candidates=()
  if [[ $wants_line ]]; then
    local device kind pattern
    for kind in "${kinds[@]}"; do
      [[ $kind == "$value"* ]] && candidates+=("$prefix$kind")
    done
    for pattern in "${_vellomar_device_patterns[@]}"; do
      for device in $pattern; do
        [[ -e $device && $device == "$value"* ]] && candidates+=("$prefix$device")
      done
    done
    if [[ $value == [/.]* ]]; then
      while IFS= read -r device; do
        [[ -n $device ]] && candidates+=("$prefix$device")
      done < <(compgen -f -- "$value")
    fi
  elif [[ $cur == -* || -z $cur ]]; then
    for word in "${options[@]}"; do
      [[ $word == "$cur"* ]] && candidates+=("$word")
    done
  fi

  # bash replaces only what follows the last '=' or ':' of the word.
  local typed_head=${cur%"${cur##*[=:]}"}
  COMPREPLY=()
  for word in "${candidates[@]}"; do
    [[ " ${COMPREPLY[*]} " == *" ${word#"$typed_head"} "* ]] || COMPREPLY+=("${word#"$typed_head"}")
  done
  # A kind such as tcp: is only the start of a line; so is a directory.
  if [[ ${#candidates[@]} -eq 1 ]]; then
    local only=${candidates[0]#"$prefix"}
    if [[ $only == *: ]]; then
      compopt -o nospace 2>/dev/null
    elif [[ $only == [/.]* && -d $only ]]; then
      compopt -o nospace 2>/dev/null
      [[ ${COMPREPLY[0]} == */ ]] || COMPREPLY[0]+=/
    fi
  fi
  return 0
}

complete -F _vellomar vellomar
