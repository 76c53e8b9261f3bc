#!/usr/bin/env bash
# The rooms under src/ against the build: each room's library in
# CMakeLists.txt names the rooms it links, and every quoted include in a
# room must name itself or a room it reaches through those links. A link
# that comes back round to its own room is a circle and fails too.
set -uo pipefail
cd "${SOURCE_DIR:?}"

declare -A uses  # room -> the rooms its library links, space-separated
while read -r line; do
  # vellomar_library(vellomar_NAME FOLDER dependencies...), maybe over lines
  set -- $(sed 's/^vellomar_library(//; s/)$//' <<<"$line")
  room=$2
  shift 2
  deps=""
  for dep in "$@"; do
    [[ $dep == vellomar_* ]] && deps+=" ${dep#vellomar_}"
  done
  uses[$room]=$deps
done < <(tr '\n' ' ' <CMakeLists.txt | grep -o 'vellomar_library([^)]*)')

failed=0
fail() {
  echo "rooms: $*" >&2
  failed=1
}

# Every room a room reaches through its links, itself only if in a circle.
reach() {
  local -A seen=()
  local todo=(${uses[$1]}) next
  while ((${#todo[@]})); do
    next=${todo[0]}
    todo=("${todo[@]:1}")
    [[ -n ${seen[$next]:-} ]] && continue
    seen[$next]=1
    todo+=(${uses[$next]:-})
  done
  echo "${!seen[@]}"
}

for folder in src/*/; do
  room=$(basename "$folder")
  if [[ -z ${uses[$room]+set} ]]; then
    fail "src/$room has no library in CMakeLists.txt"
    continue
  fi
  reached=" $(reach "$room") "
  [[ $reached == *" $room "* ]] && fail "$room reaches itself through its links:$reached"
  for file in "$folder"*; do
    while read -r target; do
      [[ $target == "$room" || $reached == *" $target "* ]] && continue
      fail "$file includes $target/, which $room may not use (it links:${uses[$room]})"
    done < <(sed -n 's|^#include "\([^/"]*\)/.*|\1|p' "$file" | sort -u)
  done
done

exit $failed
