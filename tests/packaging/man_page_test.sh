# The manual page renders without a warning, and carries the version.
set -euo pipefail
page="$BUILD_DIR/vellomar.1"
status=0
for checker in "groff -man -ww -z" "mandoc -Tlint"; do
  command -v "${checker%% *}" >/dev/null || { echo "FAIL: ${checker%% *} is missing (make test installs it)"; exit 1; }
  out=$($checker "$page" 2>&1) || true
  if [ -n "$out" ]; then
    echo "FAIL: $checker finds fault with doc/vellomar.1:"
    echo "$out"
    status=1
  fi
done
grep -q "^\.TH VELLOMAR 1 .* \"vellomar $VERSION\"" "$page" ||
  { echo "FAIL: the .TH line of $page does not name vellomar $VERSION"; status=1; }
exit $status
