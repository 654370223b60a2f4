#!/bin/sh
# The test suite's seeded mutation loops over every reader of stored bytes
# (compact encoding, Roaring bitmaps, main file, log, records snapshot,
# metadata index, segment files, edge store, sparse index), run with a
# larger budget and a chosen seed.
#
# Usage: bench/fuzz_readers.sh [MUTATIONS_PER_READER] [SEED] [BUILD_DIR]
#   defaults: 200000, a seed from the clock (printed), build/cpp
# The build must have the tests (make test-cpp, or the cmake line of the
# developers' guide); an ASan build (make asan-build, build/asan) also checks
# memory accesses. A failure prints the seed that reproduces it.
set -eu
mutations=${1:-200000}
seed=${2:-$(date +%s)}
build=${3:-build/cpp}
binary="$build/tests/cpp/storage_test"
if [ ! -x "$binary" ]; then
  echo "no $binary: build the C++ tests first" >&2
  exit 2
fi
echo "fuzzing the readers: $mutations mutations each, seed $seed, $binary"
start=$(date +%s)
VELLOX_FUZZ_MUTATIONS=$mutations VELLOX_FUZZ_SEED=$seed \
  "$binary" --gtest_filter='ReaderFuzz.*' --gtest_brief=1
echo "no finding in $(( $(date +%s) - start )) s (seed $seed)"
