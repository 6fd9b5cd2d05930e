#!/usr/bin/env bash
# Installs the library from a build tree into a scratch prefix, then builds a
# small C program against it outside the tree, once through the CMake package
# and once through pkg-config, and runs both on the example model. The
# library must show only its public functions: internal ones are hidden.
#   check_package.sh BUILD_DIR SOURCE_DIR EARSHOT_TOOL
set -euo pipefail
build="$1" source="$2" tool="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
"$tool" model build "$source/models/example.json" -o "$work/example.model" >/dev/null
expected="earshot $(sed -n 's/^#define EARSHOT_VERSION "\(.*\)"$/\1/p' "$work/prefix/include/earshot.h")"
expected="$expected (${expected#earshot }): 16000 samples taken, fired 0, detector of"

# The library shows exactly the functions its header marks EARSHOT_API:
# internal ones (assemble_model, feature_next_window, kiss_fftr, ...) are
# not exported by a shared library and are hidden inside a static one.
lib="$work/prefix/lib"
export LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
public=$(sed -n 's/^EARSHOT_API [^(]*[ *]\([a-z_0-9]*\)(.*/\1/p' "$work/prefix/include/earshot.h" | sort)
[ "$(wc -l <<<"$public")" -ge 15 ] || { echo "earshot.h: no EARSHOT_API declarations found" >&2; exit 1; }
check_shown() {  # check_shown WHAT < names, one a line
  local what="$1" shown
  shown=$(sort -u)
  if [ "$shown" != "$public" ]; then
    echo "$what shows other functions than earshot.h declares:" >&2
    diff <(echo "$public") <(echo "$shown") >&2 || true
    exit 1
  fi
  echo "$what: $(wc -l <<<"$shown") public functions, nothing else"
}
if [ -e "$lib/libearshot.so" ]; then
  nm -D --defined-only "$lib/libearshot.so" | awk '$2 ~ /^[TWDBR]$/ {print $3}' | check_shown libearshot.so
fi
if [ -e "$lib/libearshot.a" ]; then
  readelf -sW "$lib/libearshot.a" |
    awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" {print $8}' |
    check_shown libearshot.a
fi

cmake -S "$source/tests/package/consumer" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
out=$("$work/cmake-build/consumer" "$work/example.model")
echo "find_package: $out"
case "$out" in "$expected "*) ;; *) echo "expected: $expected ..." >&2; exit 1 ;; esac

flags=$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs earshot)
cc -std=c99 -Wall -Wextra -Werror "$source/tests/package/consumer/main.c" $flags -o "$work/pc-consumer"
out=$("$work/pc-consumer" "$work/example.model")
echo "pkg-config: $out"
case "$out" in "$expected "*) ;; *) echo "expected: $expected ..." >&2; exit 1 ;; esac
