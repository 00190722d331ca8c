#!/bin/sh
# The shared library exports exactly the functions its version script names,
# under the soname callers link against.
set -eu
lib="$1"; map="$2"
dir=$(dirname "$lib")
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
[ "$soname" = "libvelkwins.so.7" ] || { echo "soname is '$soname'"; exit 1; }
[ -e "$dir/libvelkwins.so" ] || { echo "no libvelkwins.so link beside $lib"; exit 1; }
want=$(sed -n 's/^[[:space:]]*\(VELKWins[A-Za-z0-9_]*\);.*/\1/p' "$map" | sort)
have=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRr]$/ {print $3}' | sed 's/@.*//' | sort)
if [ "$want" != "$have" ]; then
  echo "exports differ from $map:"
  printf '%s\n' "$want" > /tmp/want.$$; printf '%s\n' "$have" > /tmp/have.$$
  diff /tmp/want.$$ /tmp/have.$$ || true; rm -f /tmp/want.$$ /tmp/have.$$
  exit 1
fi
echo "exports: $(printf '%s\n' "$have" | wc -l) functions, soname $soname"
