#!/usr/bin/env bash
# Every #include "..." in src/ names a header of its own layer or of a layer
# below it, top to bottom
#
#   program -> numbers -> engine -> memory
#
# by its bare name (no path, which could reach a folder the build does not
# export); src/zolt.cpp, above them all, may include any layer's.  The build
# refuses the same includes, since each layer's library sees only its own
# folder and those of the layers it links; this says which line is wrong
# without building, and covers the copies compiled for the fuzz targets and
# the profile, which see every folder.  Prints each include against the
# layers and exits 1 if there is one.
#
#   tests/layers_check.sh SRC_DIR
set -euo pipefail
src=${1:?usage: layers_check.sh SRC_DIR}
layers=(program numbers engine memory)
status=0
checked=0

fail() {
  echo "$1" >&2
  status=1
}

# The layer whose folder holds header, or "" if none does.
layer_of() {
  for layer in "${layers[@]}"; do
    if [[ -f $src/$layer/$1 ]]; then
      echo "$layer"
      return
    fi
  done
}

# Checks the includes of file, which may include headers of the layers
# allowed (a list, its own first).
check_file() {
  local file=$1
  shift
  local number header owner
  while IFS=: read -r number header; do
    checked=$((checked + 1))
    if [[ $header == */* ]]; then
      fail "$file:$number: #include \"$header\" names a path; the layers' headers go by their bare names"
      continue
    fi
    owner=$(layer_of "$header")
    if [[ -z $owner ]]; then
      fail "$file:$number: #include \"$header\" is no header of the layers"
    elif [[ " $* " != *" $owner "* ]]; then
      fail "$file:$number: #include \"$header\" runs up from $1 to $owner"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
}

# Nothing under src/ may sit outside the layers, where no rule would hold it.
for entry in "$src"/*; do
  name=${entry##*/}
  case $name in
    zolt.cpp | CMakeLists.txt) ;;
    *) [[ -d $entry && " ${layers[*]} " == *" $name "* ]] || fail "$entry: not one of the layers' folders" ;;
  esac
done

# Two folders with a header of one name: an include could mean either.
duplicated=$(for layer in "${layers[@]}"; do ls "$src/$layer"; done | sort | uniq -d)
[[ -z $duplicated ]] || fail "in more than one layer's folder: $duplicated"

check_file "$src/zolt.cpp" "${layers[@]}"
for i in "${!layers[@]}"; do
  shopt -s nullglob
  files=("$src/${layers[$i]}"/*.h "$src/${layers[$i]}"/*.cpp)
  shopt -u nullglob
  ((${#files[@]})) || fail "$src/${layers[$i]}: no sources"
  for file in "${files[@]}"; do
    check_file "$file" "${layers[@]:$i}"
  done
done

# A pattern that matched nothing would pass every time.
((checked > 0)) || fail "no #include \"...\" found under $src"
((status == 0)) && echo "$checked includes, none against the layers"
exit "$status"
