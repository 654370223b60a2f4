// Times brute_force_search (L2, one query at a time) over a dataset written
// by bench/kernels.py. After loading it answers requests on stdin, one query
// index per line, with one JSON line on stdout: the search time in ns and the
// returned slots and distances. The driver interleaves these requests with
// the other libraries' searches, so all of them see the same machine load.
//
// usage: exact_search_bench <base.bin> <queries.bin> <k>
// File format: uint64 rows, uint64 columns, then rows*columns float32, all
// little-endian.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vellox/distance/kernel_builds.h"
#include "vellox/store/exact_search.h"
#include "vellox/store/record_store.h"

namespace {

struct Matrix {
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::vector<float> data;
  const float* row(size_t i) const { return data.data() + i * cols; }
};

Matrix load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  Matrix m;
  if (!in.read(reinterpret_cast<char*>(&m.rows), 8) ||
      !in.read(reinterpret_cast<char*>(&m.cols), 8)) {
    std::fprintf(stderr, "cannot read header of %s\n", path);
    std::exit(2);
  }
  m.data.resize(m.rows * m.cols);
  if (!in.read(reinterpret_cast<char*>(m.data.data()),
               static_cast<std::streamsize>(m.data.size() * sizeof(float)))) {
    std::fprintf(stderr, "short file %s\n", path);
    std::exit(2);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <base.bin> <queries.bin> <k>\n", argv[0]);
    return 2;
  }
  const Matrix base = load(argv[1]);
  const Matrix queries = load(argv[2]);
  const size_t k = std::stoul(argv[3]);
  if (base.cols != queries.cols) {
    std::fprintf(stderr, "dimension mismatch\n");
    return 2;
  }

  vellox::RecordStore store(base.cols);
  for (size_t i = 0; i < base.rows; ++i) {
    auto slot = store.set(std::to_string(i), {base.row(i), base.cols}, std::nullopt);
    if (!slot.has_value() || *slot != i) {
      std::fprintf(stderr, "insert %zu failed\n", i);
      return 2;
    }
  }
  std::printf("{\"build\": \"%s\"}\n", vellox::selected_kernel_build().name);
  std::fflush(stdout);

  size_t q = 0;
  while (std::scanf("%zu", &q) == 1) {
    if (q >= queries.rows) {
      std::fprintf(stderr, "no query %zu\n", q);
      return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto hits =
        vellox::brute_force_search(store, {queries.row(q), queries.cols}, k, vellox::Metric::L2);
    const auto stop = std::chrono::steady_clock::now();
    std::printf("{\"ns\": %.0f, \"slots\": [",
                std::chrono::duration<double, std::nano>(stop - start).count());
    for (size_t i = 0; i < hits.size(); ++i) std::printf("%s%u", i ? ", " : "", hits[i].slot);
    std::printf("], \"distances\": [");
    for (size_t i = 0; i < hits.size(); ++i) {
      std::printf("%s%.9g", i ? ", " : "", static_cast<double>(hits[i].distance));
    }
    std::printf("]}\n");
    std::fflush(stdout);
  }
  return 0;
}
