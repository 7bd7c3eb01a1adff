#!/usr/bin/env bash
# Configures and builds the fuzz targets with CMake (ZEB_FUZZ: clang's
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, over zeb_lib
# built the same way) into the folder given (default build-fuzz).
#   fuzz/build.sh [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-fuzz}
cxx=${CXX_FUZZ:-clang++}
command -v "$cxx" >/dev/null || cxx=clang++-14
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -DZEB_FUZZ=ON -DZEB_TESTS=OFF -DZEB_BENCH=OFF
cmake --build "$out" -j "$jobs" --target zeb_fuzz
