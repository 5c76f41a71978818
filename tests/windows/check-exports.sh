#!/bin/sh
# Checks didodozovi.dll's tables with objdump -p: the export names are exactly
# EXPECTED's (stdcall ones with their @N size), and every imported DLL is a
# system DLL of ALLOWED.
#   check-exports.sh OBJDUMP DLL EXPECTED ALLOWED
set -eu
objdump=$1 dll=$2 expected=$3 allowed=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$objdump" -p "$dll" >"$tmp/dump"

# "[ordinal] name" lines of the name pointer table.
sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$tmp/dump" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\).*/\1/p' |
  sort >"$tmp/exports"
grep -v '^#' "$expected" | sed '/^$/d' | sort >"$tmp/expected"

status=0
if ! cmp -s "$tmp/exports" "$tmp/expected"; then
  echo "export table differs (< found, > expected):"
  diff "$tmp/exports" "$tmp/expected" || true
  status=1
fi
echo "$(wc -l <"$tmp/exports") exports"

sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*\([^[:space:]]*\).*/\1/p' "$tmp/dump" |
  tr 'A-Z' 'a-z' | sort -u >"$tmp/imports"
[ -s "$tmp/imports" ] || { echo "no import table found"; status=1; }
while read -r name; do
  if ! grep -qix "$name" "$allowed"; then
    echo "imports a DLL that is not a system DLL: $name"
    status=1
  fi
done <"$tmp/imports"
echo "imports: $(tr '\n' ' ' <"$tmp/imports")"
exit $status
