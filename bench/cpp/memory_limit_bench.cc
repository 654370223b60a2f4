// Single writes into a store over its memory limit: how many frozen
// segments they leave and what default searches cost afterwards.
//
//   memory_limit_bench [base] [writes] [dimensions] [queries]
//                                               (defaults 20000 10000 128 200)
//
// Writes `base` records as one batch into an in-memory store whose limit
// (1 MB) the batch exceeds, then `writes` single writes; the same into a
// store without a limit. Prints a Markdown table: write time, frozen
// segments and median / mean latency of k = 10 searches with the default
// beam.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vellox/store/vector_store.h"

namespace {

using vellox::BatchItem;
using vellox::Json;
using vellox::VectorStore;
using vellox::VectorStoreOptions;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<float> normal(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (float& x : out) x = gauss(rng);
  return out;
}

struct Row {
  double write_s;
  size_t frozen;
  size_t mutable_vectors;
  double median_ms;
  double mean_ms;
};

Row run(std::optional<size_t> limit, size_t base, size_t writes, size_t dim,
        const std::vector<float>& data, const std::vector<float>& queries) {
  VectorStoreOptions options;
  options.dimensions = dim;
  options.max_memory_bytes = limit;
  auto store = VectorStore::build_with_options(options);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    std::exit(1);
  }
  const auto vec = [&](size_t i) { return std::span<const float>(data).subspan(i * dim, dim); };
  std::vector<BatchItem> batch;
  for (size_t i = 0; i < base; ++i)
    batch.push_back({fmt::format("r{}", i), vec(i), Json::object()});
  if (!store->set_batch(std::move(batch))) std::exit(1);
  const auto start = Clock::now();
  for (size_t i = base; i < base + writes; ++i) {
    if (!store->set(fmt::format("r{}", i), vec(i), Json::object())) std::exit(1);
  }
  const double write_s = seconds_since(start);
  std::vector<double> ms;
  for (size_t q = 0; q * dim < queries.size(); ++q) {
    const auto t = Clock::now();
    if (!store->search(std::span<const float>(queries).subspan(q * dim, dim), 10, {})) {
      std::exit(1);
    }
    ms.push_back(seconds_since(t) * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  const auto info = store->info();
  return {write_s, info.frozen_segment_count, info.mutable_segment_vectors, ms[ms.size() / 2],
          std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size())};
}

}  // namespace

int main(int argc, char** argv) {
  const auto arg = [&](int i, size_t fallback) {
    return argc > i ? static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)) : fallback;
  };
  const size_t base = arg(1, 20000), writes = arg(2, 10000), dim = arg(3, 128),
               queries = arg(4, 200);
  const auto data = normal(base + writes, dim, 1);
  const auto query_data = normal(queries, dim, 2);
  constexpr size_t kLimit = 1 << 20;
  const Row limited = run(kLimit, base, writes, dim, data, query_data);
  const Row unlimited = run(std::nullopt, base, writes, dim, data, query_data);
  std::printf("| case | single writes s | frozen segments | mutable | median ms | mean ms |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const auto& [name, row] : {std::pair{"max_memory_bytes = 1 MB (exceeded)", limited},
                                  std::pair{"no limit", unlimited}}) {
    std::printf("| %s | %.2f | %zu | %zu | %.3f | %.3f |\n", name, row.write_s, row.frozen,
                row.mutable_vectors, row.median_ms, row.mean_ms);
  }
  std::printf(
      "\n%zu records as one batch, then %zu single writes, %zu-d; %zu queries, k = 10, "
      "default ef.\n",
      base, writes, dim, queries);
  return 0;
}
