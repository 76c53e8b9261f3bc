# `make install` (cmake --install, as the Makefile runs it) puts exactly the
# binary, the manual page and the completion under DESTDIR/PREFIX, and
# `make uninstall` takes them all away again.
set -euo pipefail
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=/usr/local
status=0

DESTDIR="$root" cmake --install "$BUILD_DIR" --prefix "$prefix" >/dev/null
expected="$prefix/bin/vellomar
$prefix/share/bash-completion/completions/vellomar
$prefix/share/man/man1/vellomar.1"
found=$(cd "$root" && find . ! -type d | sed 's|^\.||' | sort)
if [ "$found" != "$expected" ]; then
  echo "FAIL: make install put"; echo "$found"; echo "instead of"; echo "$expected"; status=1
fi
version=$("$root$prefix/bin/vellomar" --version)
[ "$version" = "vellomar $VERSION" ] || { echo "FAIL: installed --version says '$version'"; status=1; }
cmp -s "$root$prefix/share/man/man1/vellomar.1" "$BUILD_DIR/vellomar.1" || { echo "FAIL: installed page differs"; status=1; }
cmp -s "$root$prefix/share/bash-completion/completions/vellomar" "$SOURCE_DIR/completion/vellomar.bash" ||
  { echo "FAIL: installed completion differs"; status=1; }
[ -x "$root$prefix/bin/vellomar" ] || { echo "FAIL: the binary is not executable"; status=1; }

make -s -C "$SOURCE_DIR" uninstall DESTDIR="$root" PREFIX="$prefix" >/dev/null
left=$(cd "$root" && find . ! -type d)
[ -z "$left" ] || { echo "FAIL: make uninstall left"; echo "$left"; status=1; }
exit $status
