# `make deb` (cpack -G DEB) makes a package of the build: its fields, its
# files under /usr with the manual page compressed, and a binary whose
# --version is the package's version.
set -euo pipefail
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

(cd "$BUILD_DIR" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: cpack made ${debs[*]}"; exit 1; }
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "vellomar_${VERSION}_$arch.deb" ] || fail "package file is $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = vellomar ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), the project's is $VERSION"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = comm ] || fail "Section: $(field Section)"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends: '$(field Depends)' lacks libc6"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[[ "$(field Description)" == "serial terminal"* ]] || fail "Description: $(field Description)"
[ "$(field Description | awk 'length > 79' | wc -l)" -eq 0 ] || fail "Description has lines over 79 characters"
dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb --info fails"

files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
expected="./usr/bin/vellomar
./usr/share/bash-completion/completions/vellomar
./usr/share/man/man1/vellomar.1.gz"
[ "$files" = "$expected" ] || { fail "the package holds"; echo "$files"; }

dpkg-deb -x "$deb" "$out/root"
[ "$("$out/root/usr/bin/vellomar" --version)" = "vellomar $VERSION" ] || fail "the packaged binary's --version differs"
gzip -dc "$out/root/usr/share/man/man1/vellomar.1.gz" | cmp -s - "$BUILD_DIR/vellomar.1" || fail "packaged page differs"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
grep -qx './md5sums' <<<"$control" || fail "no md5sums"
(cd "$out/root" && dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./md5sums | md5sum --quiet -c -) || fail "md5sums do not match"
exit $status
