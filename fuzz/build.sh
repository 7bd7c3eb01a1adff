#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into the folder given (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-fuzz}")
mkdir -p "$out/obj"
cxx=${CXX_FUZZ:-clang++}
command -v "$cxx" >/dev/null || cxx=clang++-14
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -Isrc -Ifuzz
       -fsanitize=address,undefined -fno-sanitize-recover=undefined)

objs=()
for src in src/protocol/*.cpp src/config/*.cpp src/monitors/*.cpp src/platform/*.cpp; do
    obj="$out/obj/$(echo "$src" | tr / _).o"
    if [[ ! -f "$obj" || "$src" -nt "$obj" || -n "$(find src -name '*.h' -newer "$obj" -print -quit)" ]]; then
        "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    fi
    objs+=("$obj")
done
wait
for target in fuzz/fuzz_*.cpp; do
    name=$(basename "$target" .cpp)
    "$cxx" "${flags[@]}" -fsanitize=fuzzer "$target" "${objs[@]}" -lz -lpthread -o "$out/$name" &
done
wait
echo "fuzz targets in $out"
