#!/usr/bin/env bash
# Lists the declarations of functions returning Status or Result<T> that are
# not marked [[nodiscard]] (std::expected is not marked itself, so a dropped
# error would go unnoticed). Exits 1 when it finds any.
#
# What counts as a declaration: a line that starts (after indentation and
# storage words) with `Status` or `Result<...>` followed by an unqualified
# name and "(". Out-of-line member definitions (`Status Foo::Bar(`) carry the
# attribute on their in-class declaration and are skipped. In a .cc file a
# function whose name a header of the same folder declares [[nodiscard]] is a
# definition of that declaration and is skipped too. The attribute may also
# stand alone on the line before.
#
# Usage: scripts/check-nodiscard.sh [dir...]   (default: src)
set -euo pipefail
cd "$(dirname "$0")/.."

# Paths not checked yet; shrink this list as they are annotated. The broker
# and the entry are being restructured; the CoAP, HTTP and membership modules
# were being written when the check came in.
EXCLUDE=(
  src/membership)

dirs=("$@")
[[ ${#dirs[@]} -eq 0 ]] && dirs=(src)

excluded() {
  local f=$1 e
  for e in "${EXCLUDE[@]}"; do
    [[ $f == "$e" || $f == "$e"/* ]] && return 0
  done
  return 1
}

decl='^[[:space:]]*((static|virtual|inline|constexpr|extern)[[:space:]]+)*(Status|Result<.*>)[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\('

found=0
while IFS= read -r f; do
  excluded "$f" && continue
  dir=$(dirname "$f")
  while IFS=: read -r line text; do
    prev=""
    if ((line > 1)); then prev=$(sed -n "$((line - 1))p" "$f"); fi
    [[ $prev =~ \[\[nodiscard\]\][[:space:]]*$ ]] && continue
    if [[ $f == *.cc ]]; then
      name=$(sed -E 's/^[^(]*[[:space:]]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\(.*/\1/' <<<"$text")
      if grep -sqE "\[\[nodiscard\]\].*[^A-Za-z0-9_:]${name}[[:space:]]*\(" "$dir"/*.h "$dir"/internal/*.h; then
        continue
      fi
    fi
    echo "$f:$line: ${text#"${text%%[![:space:]]*}"}"
    found=1
  done < <(grep -nE "$decl" "$f" | grep -v '\[\[nodiscard\]\]' || true)
done < <(find "${dirs[@]}" \( -name '*.h' -o -name '*.cc' \) | sort)

if ((found)); then
  echo "check-nodiscard: declare the functions above [[nodiscard]]" >&2
  exit 1
fi
