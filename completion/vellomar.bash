# bash completion for vellomar: its options, the values of their arguments
# (line kinds, map names), the serial devices present and the profiles.
# Options, values and profiles come from the program itself (--help,
# --profiles), so they are always those of the vellomar being completed.

# Where serial devices are looked for, at each completion: a device plugged
# in after the shell started counts.
_vellomar_device_patterns=('/dev/ttyS*' '/dev/ttyUSB*' '/dev/ttyACM*' '/dev/serial/by-id/*')

# Reads a help text on standard input and prints one line for each option,
# "option --name" or "option --name ARG" when it takes an argument ARG, and
# one for each value an argument may take, "value ARG word", from a section
# of the help that begins "ARG: " (LINE: ..., MAPS: ...). A value with a
# variable part (tcp:HOST:PORT) is printed as its prefix (tcp:); a value in
# capitals only (PATH) not at all.
_vellomar_parse_help() {
  local line rest term section=
  while IFS= read -r line; do
    if [[ $line =~ ^([A-Z]+):\ (.*) ]]; then
      section=${BASH_REMATCH[1]}
      line="  ${BASH_REMATCH[2]}"
    elif [[ $line == [!\ ]* ]]; then
      section=
      continue
    fi
    rest=${line#"${line%%[! ]*}"}
    # An entry is TERM, two blanks, its text; other lines go on a text.
    [[ $rest == *"  "* ]] || continue
    term=${rest%%  *}
    if [[ $section ]]; then
      [[ $term =~ ^[a-z0-9]+:? ]] && echo "value $section ${BASH_REMATCH[0]}"
    elif [[ $term == --* ]]; then
      echo "option $term"
    fi
  done
}

_vellomar() {
  local line=${COMP_LINE:0:COMP_POINT}
  local cur=${line##*[[:space:]]}
  local before=${line%"$cur"}
  before=${before%"${before##*[![:space:]]}"}
  local prev=${before##*[[:space:]]}

  local -A argument=() values=()
  local options=() kind name word
  while read -r kind name word; do
    if [[ $kind == option ]]; then
      options+=("$name")
      argument[$name]=${word%% *}
    else
      values[$name]+="$word "
    fi
  done < <("${COMP_WORDS[0]}" --help 2>/dev/null | _vellomar_parse_help)

  # The argument being typed: after "--com1 " or in "--com1=".
  local option= value=$cur prefix=
  if [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    prefix=$option=
    value=${cur#*=}
  elif [[ -n $prev && -n ${argument[$prev]-} ]]; then
    option=$prev
  fi
  local wants=
  [[ -z $option ]] || wants=${argument[$option]-}

  local candidates=()
  if [[ $wants == LINE ]]; then
    local device pattern
    for word in ${values[LINE]-}; do
      [[ $word == "$value"* ]] && candidates+=("$prefix$word")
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
  elif [[ $wants == BAUD ]]; then
    # Any rate from 50 to 4000000 is taken; these are the usual ones.
    for word in 9600 19200 38400 57600 115200 230400 460800 921600 1000000 1500000 2000000 3000000 4000000; do
      [[ $word == "$value"* ]] && candidates+=("$prefix$word")
    done
  elif [[ $wants == FILE ]]; then
    while IFS= read -r word; do
      [[ -n $word ]] && candidates+=("$prefix$word")
    done < <(compgen -f -- "$value")
  elif [[ -n $wants ]]; then
    # Names joined by commas: the one after the last comma.
    local done_part=
    [[ $value == *,* ]] && done_part=${value%,*},
    for word in ${values[$wants]-}; do
      [[ $done_part$word == "$value"* ]] && candidates+=("$prefix$done_part$word")
    done
  elif [[ $cur == -* || -z $cur ]]; then
    for word in "${options[@]}"; do
      [[ $word == "$cur"* ]] && candidates+=("$word")
    done
  fi
  # A word that is no option's argument may be a profile's name.
  if [[ -z $option && $cur != -* ]]; then
    while IFS= read -r word; do
      [[ -n $word && $word == "$cur"* ]] && candidates+=("$word")
    done < <("${COMP_WORDS[0]}" --profiles 2>/dev/null)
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
