#!/usr/bin/env bash
# Every #include "..." in src/ names a header of its own folder or of a
# folder below it, top to bottom
#
#   program -> numbers -> engine/tree -> engine/product -> engine/common -> memory
#
# by its bare name (no path, which could reach a folder the build does not
# export); the product's transform, engine/product/ntt, is the product's
# own: only the product's files and its own include it.  src/zolt.cpp,
# above them all, may include any public folder's.  The build refuses the
# same includes, since each folder's library sees only its own folder and
# those of the libraries it links; this says which line is wrong without
# building, and covers the copies compiled for the fuzz targets and the
# profile, which see every folder.  Prints each include against the layers
# and exits 1 if there is one.
#
#   tests/layers_check.sh SRC_DIR
set -euo pipefail
src=${1:?usage: layers_check.sh SRC_DIR}
# The folders, top to bottom; a private one follows the folder that owns it.
folders=(program numbers engine/tree engine/product engine/product/ntt engine/common memory)
private=(engine/product/ntt)
owner_of_private=(engine/product)
status=0
checked=0

fail() {
  echo "$1" >&2
  status=1
}

is_private() {
  local f
  for f in "${private[@]}"; do [[ $f == "$1" ]] && return 0; done
  return 1
}

# The folder that holds header, or "" if none does.
folder_of() {
  for folder in "${folders[@]}"; do
    if [[ -f $src/$folder/$1 ]]; then
      echo "$folder"
      return
    fi
  done
}

# The folders that files of folder i may include: its own and those below
# it, less the private folders of another owner.
allowed_from() {
  local i=$1 j k self=${folders[$1]} out=()
  for ((j = i; j < ${#folders[@]}; j++)); do
    local f=${folders[$j]}
    if is_private "$f" && [[ $f != "$self" ]]; then
      local mine=0
      for k in "${!private[@]}"; do
        [[ ${private[$k]} == "$f" && ${owner_of_private[$k]} == "$self" ]] && mine=1
      done
      ((mine)) || continue
    fi
    out+=("$f")
  done
  # A private folder may include its owner's headers, above it.
  for k in "${!private[@]}"; do
    [[ ${private[$k]} == "$self" ]] && out+=("${owner_of_private[$k]}")
  done
  echo "${out[@]}"
}

# Checks the includes of file, which may include headers of the folders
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
    owner=$(folder_of "$header")
    if [[ -z $owner ]]; then
      fail "$file:$number: #include \"$header\" is no header of the layers"
    elif [[ " $* " != *" $owner "* ]]; then
      if is_private "$owner"; then
        fail "$file:$number: #include \"$header\" reaches into $owner, which is its owner's alone"
      else
        fail "$file:$number: #include \"$header\" runs up from $1 to $owner"
      fi
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
}

# Nothing under src/ may sit outside the folders, where no rule would hold
# it: every file is zolt.cpp, CMakeLists.txt, or in one of the folders, and
# every directory is one of them or holds one.
while IFS= read -r -d '' entry; do
  rel=${entry#"$src"/}
  if [[ -d $entry ]]; then
    found=0
    for folder in "${folders[@]}"; do
      [[ $folder == "$rel" || $folder == "$rel"/* ]] && found=1
    done
    ((found)) || fail "$entry: not one of the layers' folders"
  else
    case $rel in
      zolt.cpp | CMakeLists.txt) ;;
      *)
        parent=${rel%/*}
        [[ $rel == */* && " ${folders[*]} " == *" $parent "* ]] || fail "$entry: not in one of the layers' folders"
        ;;
    esac
  fi
done < <(find "$src" -mindepth 1 -print0)

# Two folders with a header of one name: an include could mean either.
duplicated=$(for folder in "${folders[@]}"; do find "$src/$folder" -maxdepth 1 -type f -printf '%f\n'; done | sort | uniq -d)
[[ -z $duplicated ]] || fail "in more than one layer's folder: $duplicated"

public=()
for folder in "${folders[@]}"; do is_private "$folder" || public+=("$folder"); done
check_file "$src/zolt.cpp" "${public[@]}"
for i in "${!folders[@]}"; do
  shopt -s nullglob
  files=("$src/${folders[$i]}"/*.h "$src/${folders[$i]}"/*.cpp "$src/${folders[$i]}"/*.inc)
  shopt -u nullglob
  ((${#files[@]})) || fail "$src/${folders[$i]}: no sources"
  read -r -a allowed <<<"$(allowed_from "$i")"
  for file in "${files[@]}"; do
    check_file "$file" "${allowed[@]}"
  done
done

# A pattern that matched nothing would pass every time.
((checked > 0)) || fail "no #include \"...\" found under $src"
((status == 0)) && echo "$checked includes, none against the layers"
exit "$status"
