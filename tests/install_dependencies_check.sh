#!/usr/bin/env bash
# scripts/install-dependencies against stand-ins for dpkg-query, apt-get, sudo
# and id, alone on PATH: which packages it takes for missing, what it runs to
# install them (as root, or through sudo), and what it prints and returns
# where it cannot.  No package is touched and no network is used.
#   install_dependencies_check.sh SCRIPT
set -uo pipefail
script=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset DEBIAN_FRONTEND

# The stand-ins are bash alone, with no other program, so that PATH can hold
# nothing else.  Every package is installed but those listed in
# $STATE/missing (one a line) and those in $STATE/removed, which dpkg still
# knows with their configuration files left.  apt-get and sudo write each
# call to $STATE/log.  apt-get refuses anyone but root; its install fails
# when $STATE/fails exists and installs nothing when $STATE/idle does.  sudo,
# like the real one, starts its command with a clean environment but for the
# VAR=value words before it.
shims=$scratch/shims
mkdir "$shims"
stand_in() { { printf '#!%s\n' "$BASH" && cat; } >"$shims/$1" && chmod +x "$shims/$1"; }
stand_in id <<'EOF'
[[ $1 == -u ]] && echo "$FAKE_UID"
EOF
stand_in dpkg-query <<'EOF'
[[ $1 == -W && $2 == -f=* ]] || { echo "dpkg-query stand-in: unexpected $*" >&2; exit 2; }
format=${2#-f=}
shift 2
nl=$'\n'
missing=$nl$(<"$STATE/missing")$nl removed=$nl$(<"$STATE/removed")$nl
status=0
for package; do
  if [[ $missing == *"$nl$package$nl"* ]]; then
    echo "dpkg-query: no packages found matching $package" >&2
    status=1
    continue
  fi
  state=installed
  [[ $removed == *"$nl$package$nl"* ]] && state=config-files
  line=${format//'${Package}'/$package}
  printf '%b' "${line//'${db:Status-Status}'/$state}"
done
exit $status
EOF
stand_in apt-get <<'EOF'
echo "uid=$FAKE_UID DEBIAN_FRONTEND=${DEBIAN_FRONTEND-} apt-get $*" >>"$STATE/log"
((FAKE_UID == 0)) || { echo "E: Could not open lock file - open (13: Permission denied)" >&2; exit 100; }
[[ $1 == install && -e $STATE/fails ]] && { echo "E: Unable to locate package ${*: -1}" >&2; exit 100; }
[[ $1 == install && ! -e $STATE/idle ]] || exit 0
for list in missing removed; do
  left=
  while IFS= read -r package; do
    [[ " $* " == *" $package "* ]] || left+=$package$'\n'
  done <"$STATE/$list"
  printf %s "$left" >"$STATE/$list"
done
EOF
stand_in sudo <<'EOF'
echo "sudo $*" >>"$STATE/log"
unset DEBIAN_FRONTEND
while [[ $1 == *=* ]]; do export "$1"; shift; done
FAKE_UID=0 exec "$@"
EOF

failures=0
cases=0
# check NAME UID TOOLS MISSING REMOVED APT FLAGS STATUS SAYS LOG
#   TOOLS: the stand-ins on PATH; MISSING, REMOVED: packages, space-separated;
#   APT: ok, fails or idle; SAYS: what the output holds ("" for no output at
#   all); LOG: the commands expected, in order, separated by "; ".
check() {
  local name=$1 uid=$2 tools=$3 missing=$4 removed=$5 apt=$6 flags=$7 status=$8 says=$9 log=${10}
  local state=$scratch/$cases bin=$scratch/$cases/bin
  cases=$((cases + 1))
  mkdir -p "$bin"
  for tool in $tools; do ln -s "$shims/$tool" "$bin/$tool"; done
  printf '%s' "${missing:+${missing// /$'\n'}$'\n'}" >"$state/missing"
  printf '%s' "${removed:+${removed// /$'\n'}$'\n'}" >"$state/removed"
  : >"$state/log"
  [[ $apt == ok ]] || : >"$state/$apt"
  local output actual_status actual_log
  # shellcheck disable=SC2086 # FLAGS is zero or more words
  output=$(cd "$state" && PATH=$bin STATE=$state FAKE_UID=$uid "$BASH" "$script" $flags 2>&1)
  actual_status=$?
  actual_log=$(<"$state/log")
  local wrong=()
  ((actual_status == status)) || wrong+=("exit status $actual_status, not $status")
  if [[ -z $says ]]; then
    [[ -z $output ]] || wrong+=("printed something")
  elif [[ $output != *"$says"* ]]; then
    wrong+=("did not print: $says")
  fi
  [[ $actual_log == "${log//; /$'\n'}" ]] || wrong+=("ran other commands than: ${log:-(none)}")
  if ((${#wrong[@]})); then
    failures=$((failures + 1))
    echo "FAIL: $name"
    printf '  %s\n' "${wrong[@]}"
    echo "  its output:" && sed 's/^/    /' <<<"$output"
    echo "  commands it ran:" && sed 's/^/    /' <<<"$actual_log"
  fi
}

all="dpkg-query apt-get id sudo"
no_sudo="dpkg-query apt-get id"
as_root="uid=0 DEBIAN_FRONTEND=noninteractive apt-get"
update="$as_root update -q"
install="$as_root install -y -q --no-install-recommends"
by_hand="apt-get update && apt-get install --no-install-recommends"
nl=$'\n'

#     name                                uid  tools      missing                   removed      apt   flags status
#     says                                                log
check "nothing missing: silent, no apt"   1000 "$no_sudo" ""                        ""           ok    ""    0 \
      ""                                                  ""
check "root installs with apt-get"        0    "$no_sudo" "libgmp-dev"            ""           ok    ""    0 \
      "installing libgmp-dev"                           "$update; $install libgmp-dev"
check "removed with its configuration"    0    "$no_sudo" ""                        libgmp-dev ok    ""    0 \
      "installing libgmp-dev"                           "$update; $install libgmp-dev"
check "a user installs through sudo"      1000 "$all"     "libgmp-dev libgtest-dev" ""         ok    ""    0 \
      "installing libgmp-dev libgtest-dev" \
      "sudo DEBIAN_FRONTEND=noninteractive apt-get update -q; $update; sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libgmp-dev libgtest-dev; $install libgmp-dev libgtest-dev"
check "a user without sudo is told"       1000 "$no_sudo" "pkg-config libgmp-dev" ""           ok    ""    1 \
      "no sudo); as root, run:$nl  $by_hand pkg-config libgmp-dev" ""
check "apt-get install fails"             0    "$no_sudo" "libgmp-dev"            ""           fails ""    1 \
      "$by_hand libgmp-dev"                             "$update; $install libgmp-dev"
check "apt-get installs nothing"          0    "$no_sudo" "libgmp-dev"            ""           idle  ""    1 \
      "$by_hand libgmp-dev"                             "$update; $install libgmp-dev"
check "CI's packages only with --ci"      0    "$no_sudo" "lintian"                 ""           ok    ""    0 \
      ""                                                  ""
check "--ci installs CI's packages"       0    "$no_sudo" "lintian libgmp-dev"    ""           ok    --ci  0 \
      "installing libgmp-dev lintian"                   "$update; $install libgmp-dev lintian"
check "no dpkg: says so, goes on"         0    "apt-get id" "libgmp-dev"          ""           ok    ""    0 \
      "not a Debian system"                               ""
check "an unknown flag"                   0    "$no_sudo" "libgmp-dev"            ""           ok    --all 2 \
      "usage:"                                            ""

echo "$((cases - failures)) passed, $failures failed"
((failures == 0))
