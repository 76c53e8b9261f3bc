# tools/install-deps, case by case, with stand-ins for apt-get, sudo and id
# that record what they were asked: nothing is installed.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
script="$SOURCE_DIR/tools/install-deps"

# A bin directory with the tools the script itself uses, the stand-ins, and
# no compiler, CMake or make: the build group then misses exactly those.
bin="$work/bin"
mkdir -p "$bin"
for tool in bash env mktemp rm tail; do ln -s "$(command -v $tool)" "$bin/$tool"; done
for tool in systemctl invoke-rc.d update-rc.d; do
  printf '#!/bin/bash\necho "%s $*" >>"$CALLS"\n' "$tool" >"$bin/$tool"
  chmod +x "$bin/$tool"
done
cat >"$bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $* [DEBIAN_FRONTEND=${DEBIAN_FRONTEND-}]" >>"$CALLS"
case "${APT_FAILS-} $*" in
  "update "*update*) echo "E: The repository 'http://example.invalid stable Release' does not have a Release file."; exit 100 ;;
  "install "*install*) echo "E: Unable to locate package g++"; exit 100 ;;
esac
STUB
cat >"$bin/sudo" <<'STUB'
#!/bin/bash
echo "sudo $*" >>"$CALLS"
[ -z "${SUDO_REFUSES-}" ] || { echo "newcomer is not in the sudoers file."; exit 1; }
exec "$@"
STUB
ln -s "$(type -P true)" "$bin/true"
cat >"$bin/id" <<'STUB'
#!/bin/bash
echo "${UID_SEEN:-0}"
STUB
chmod +x "$bin"/apt-get "$bin"/sudo "$bin"/id
printf 'ID=debian\nVERSION_ID="12"\n' >"$work/debian"
printf 'ID=ubuntu\nID_LIKE=debian\n' >"$work/ubuntu"
printf 'ID=linuxmint\nID_LIKE="ubuntu debian"\n' >"$work/mint"
printf 'ID=fedora\n' >"$work/fedora"

# case NAME OS UID SUDO GROUPS EXPECTED-STATUS EXPECTED-OUTPUT EXPECTED-CALLS
run_case() {
  local name=$1 os=$2 uid=$3 sudo=$4 groups=$5 want_status=$6 want_out=$7 want_calls=$8
  local path="$bin" out got_status calls
  [ "$sudo" = sudo ] || { path="$work/nosudo"; rm -rf "$path"; cp -a "$bin" "$path"; rm "$path/sudo"; }
  : >"$work/calls"
  got_status=0
  # shellcheck disable=SC2086
  out=$(CALLS="$work/calls" UID_SEEN=$uid APT_FAILS=${APT_FAILS-} SUDO_REFUSES=${SUDO_REFUSES-} VELLOMAR_OS_RELEASE="$work/$os" \
        PATH="$path" TMPDIR="$work" "$bin/bash" "$script" $groups 2>&1) || got_status=$?
  calls=$(cat "$work/calls")
  if [ "$got_status" != "$want_status" ] || [[ "$out" != $want_out ]] || [ "$calls" != "$want_calls" ]; then
    echo "FAIL: $name"
    echo "  status $got_status (want $want_status)"
    echo "  said:  $out"; echo "  want:  $want_out"
    echo "  calls: $calls"; echo "  want:  $want_calls"
    status=1
  fi
}

apt='[DEBIAN_FRONTEND=noninteractive]'
installs="apt-get -q -y -o Dpkg::Use-Pty=0 update $apt
apt-get -q -y -o Dpkg::Use-Pty=0 install --no-install-recommends g++ cmake make $apt"
run_case "Debian, root" debian 0 sudo build 0 "vellomar: installing g++ cmake make (apt-get)" "$installs"
run_case "Ubuntu, root" ubuntu 0 sudo build 0 "vellomar: installing g++ cmake make (apt-get)" "$installs"
run_case "a Debian derivative" mint 0 sudo build 0 "vellomar: installing g++ cmake make (apt-get)" "$installs"
sudo_apt="sudo env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0"
run_case "Debian, a user with sudo" debian 1000 sudo build 0 "vellomar: installing g++ cmake make (apt-get with sudo)" \
  "sudo env true
$sudo_apt update
${installs%%$'\n'*}
$sudo_apt install --no-install-recommends g++ cmake make
${installs#*$'\n'}"
run_case "Debian, a user without sudo" debian 1000 nosudo build 1 \
  "vellomar: needs g++ cmake make: install them as root (apt-get install g++ cmake make), then run make again" ""
# Not in sudoers (or the password not known): asked once, then told what to
# run as root; apt-get is not tried.
SUDO_REFUSES=1 run_case "Debian, a user whom sudo refuses" debian 1000 sudo build 1 \
  "*vellomar: needs g++ cmake make, and sudo did not let you install them: install them as root (apt-get install g++ cmake make), then run make again" \
  "sudo env true"
run_case "another system" fedora 0 sudo build 1 \
  "vellomar: needs g++ cmake make (Debian's package names): install them with this system's package manager, then run make again" ""
run_case "no group" debian 0 sudo "" 2 "usage: tools/install-deps GROUP*" ""
APT_FAILS=install run_case "apt-get install fails" debian 0 sudo build 1 \
  "vellomar: installing g++ cmake make (apt-get)*E: Unable to locate package g++*installing g++ cmake make failed; the whole log is in $work/vellomar-install-deps.*" \
  "$installs"
APT_FAILS=update run_case "a package source is offline" debian 0 sudo build 0 \
  "vellomar: installing g++ cmake make (apt-get)" "$installs"

# A package that brings services (its own and one of what it pulls in, as
# an inetd brings a syslog daemon): each is stopped and disabled after the
# install, the way this system runs services.
sed 's|^needs=.$|&\nother,svc    peer-daemon      /nonexistent/peer-daemon   peerd,peer-logd|' "$script" >"$work/install-deps"
script="$work/install-deps"
if [ -d /run/systemd/system ]; then stop="systemctl disable --now peerd
systemctl disable --now peer-logd"
else stop="invoke-rc.d peerd stop
update-rc.d peerd disable
invoke-rc.d peer-logd stop
update-rc.d peer-logd disable"
fi
run_case "a peer with a service" debian 0 sudo svc 0 "vellomar: installing peer-daemon (apt-get)" \
  "apt-get -q -y -o Dpkg::Use-Pty=0 update $apt
apt-get -q -y -o Dpkg::Use-Pty=0 install --no-install-recommends peer-daemon $apt
$stop"
script="$SOURCE_DIR/tools/install-deps"

# Every group a make target needs is asked for in its first command, before
# anything is built: a user without sudo hears the whole list once.
for case in "build:build" "run:build" "install:build" "test:build test" "test-sanitize:build test" \
            "deb:build deb" "test-clang:build clang" "fuzz:build fuzz"; do
  target=${case%%:*} groups=${case#*:}
  commands=$(make -n -s -C "$SOURCE_DIR" BUILD="$work/never-built" "$target" 2>&1) ||
    { echo "FAIL: make -n $target: $commands"; status=1; continue; }
  first=$(head -n 1 <<<"$commands")
  if [ "$first" != "tools/install-deps $groups" ]; then
    echo "FAIL: make $target starts with '$first', not 'tools/install-deps $groups'"; status=1
  fi
  while read -r asked; do
    for group in ${asked#tools/install-deps }; do
      case " $groups " in *" $group "*) ;; *) echo "FAIL: make $target asks for $group only later"; status=1 ;; esac
    done
  done < <(grep '^tools/install-deps' <<<"$commands")
done

# Everything present (this machine, as make test left it): not a word, no
# apt-get, whatever the system.
for os in debian fedora; do
  : >"$work/calls"
  out=$(CALLS="$work/calls" VELLOMAR_OS_RELEASE="$work/$os" PATH="$bin:$PATH" "$script" build test deb 2>&1) ||
    { echo "FAIL: with everything present ($os) it failed: $out"; status=1; }
  [ -z "$out" ] && [ ! -s "$work/calls" ] ||
    { echo "FAIL: with everything present ($os) it said '$out' and called: $(cat "$work/calls")"; status=1; }
done
exit $status
