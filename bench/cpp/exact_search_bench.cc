// Times brute_force_search (L2, one query at a time) over a dataset written
// by bench/kernels.py, and prints per-query times and the returned slots as
// JSON on stdout.
//
// usage: exact_search_bench <base.bin> <queries.bin> <k> <repeats>
// File format: uint64 rows, uint64 columns, then rows*columns float32, all
// little-endian.
#include <algorithm>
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
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <base.bin> <queries.bin> <k> <repeats>\n", argv[0]);
    return 2;
  }
  const Matrix base = load(argv[1]);
  const Matrix queries = load(argv[2]);
  const size_t k = std::stoul(argv[3]);
  const int repeats = std::stoi(argv[4]);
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

  std::vector<std::vector<vellox::SlotDistance>> answers(queries.rows);
  // Warm-up: one pass over every query, also the answers to report.
  for (size_t q = 0; q < queries.rows; ++q) {
    answers[q] = vellox::brute_force_search(store, {queries.row(q), queries.cols}, k,
                                            vellox::Metric::L2);
  }
  std::vector<std::vector<double>> times(queries.rows);
  for (int r = 0; r < repeats; ++r) {
    for (size_t q = 0; q < queries.rows; ++q) {
      const auto start = std::chrono::steady_clock::now();
      auto hits = vellox::brute_force_search(store, {queries.row(q), queries.cols}, k,
                                             vellox::Metric::L2);
      const auto stop = std::chrono::steady_clock::now();
      times[q].push_back(std::chrono::duration<double, std::nano>(stop - start).count());
      if (hits.size() != answers[q].size() || hits.front().slot != answers[q].front().slot) {
        std::fprintf(stderr, "non-deterministic answer\n");
        return 3;
      }
    }
  }

  std::printf("{\"build\": \"%s\", \"rows\": %llu, \"cols\": %llu, \"k\": %zu,\n",
              vellox::selected_kernel_build().name,
              static_cast<unsigned long long>(base.rows),
              static_cast<unsigned long long>(base.cols), k);
  std::printf(" \"times_ns\": [");
  for (size_t q = 0; q < times.size(); ++q) {
    std::printf("%s[", q ? ", " : "");
    for (size_t i = 0; i < times[q].size(); ++i) std::printf("%s%.0f", i ? ", " : "", times[q][i]);
    std::printf("]");
  }
  std::printf("],\n \"slots\": [");
  for (size_t q = 0; q < answers.size(); ++q) {
    std::printf("%s[", q ? ", " : "");
    for (size_t i = 0; i < answers[q].size(); ++i)
      std::printf("%s%u", i ? ", " : "", answers[q][i].slot);
    std::printf("]");
  }
  std::printf("],\n \"distances\": [");
  for (size_t q = 0; q < answers.size(); ++q) {
    std::printf("%s[", q ? ", " : "");
    for (size_t i = 0; i < answers[q].size(); ++i)
      std::printf("%s%.9g", i ? ", " : "", static_cast<double>(answers[q][i].distance));
    std::printf("]");
  }
  std::printf("]}\n");
  return 0;
}
