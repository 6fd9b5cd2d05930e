#!/usr/bin/env bash
# Installs the library from a build tree into a scratch prefix, then builds a
# small C program against it outside the tree, once through the CMake package
# and once through pkg-config, and runs both on the example model.
#   check_package.sh BUILD_DIR SOURCE_DIR EARSHOT_TOOL
set -euo pipefail
build="$1" source="$2" tool="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
"$tool" model build "$source/models/example.json" -o "$work/example.model" >/dev/null
expected="earshot $(sed -n 's/^#define EARSHOT_VERSION "\(.*\)"$/\1/p' "$work/prefix/include/earshot.h")"
expected="$expected (${expected#earshot }): 16000 samples taken, fired 0, detector of"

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
