// Graph build and search rates on clustered data.
//
//   hnsw_bench [count] [dimensions] [queries]     (defaults 100000 128 1000)
//
// Builds the same data sequentially and with the parallel builder, then
// measures single-thread search at several beam widths against exact
// results. Prints a Markdown report.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "vellox/distance/kernels.h"
#include "vellox/hnsw/hnsw_index.h"
#include "vellox/hnsw/parallel_builder.h"

namespace {

using vellox::Metric;
using vellox::hnsw::HNSWIndex;
using vellox::hnsw::HNSWParams;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Points around 100 random centres in [-1, 1]^d with Gaussian spread 0.25.
std::vector<float> clustered(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 0.25f);
  const size_t clusters = 100;
  std::mt19937 centre_rng(7);
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = uniform(centre_rng);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + normal(rng);
  }
  return out;
}

std::vector<std::vector<uint32_t>> exact_top10(const std::vector<float>& data,
                                               const std::vector<float>& queries, size_t dim) {
  const size_t n = data.size() / dim;
  const size_t q = queries.size() / dim;
  std::vector<std::vector<uint32_t>> truth(q);
  tbb::parallel_for(size_t{0}, q, [&](size_t i) {
    std::vector<std::pair<float, uint32_t>> all(n);
    for (size_t j = 0; j < n; ++j) {
      all[j] = {vellox::l2_distance_squared(queries.data() + i * dim, data.data() + j * dim, dim),
                static_cast<uint32_t>(j)};
    }
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    for (size_t j = 0; j < 10; ++j) truth[i].push_back(all[j].second);
  });
  return truth;
}

void report_search(const char* build, const HNSWIndex& index, const std::vector<float>& queries,
                   const std::vector<std::vector<uint32_t>>& truth, size_t dim) {
  for (const size_t ef : {10, 32, 64, 100, 200}) {
    size_t found = 0;
    const auto start = Clock::now();
    for (size_t i = 0; i < truth.size(); ++i) {
      const auto hits = index.search({queries.data() + i * dim, dim}, 10, ef);
      if (!hits) std::abort();
      for (const auto& hit : *hits) {
        found += std::count(truth[i].begin(), truth[i].end(), hit.node_id);
      }
    }
    const double elapsed = seconds_since(start);
    std::printf("| %s | %zu | %.0f | %.1f | %.4f |\n", build, ef,
                static_cast<double>(truth.size()) / elapsed, 1e6 * elapsed / truth.size(),
                static_cast<double>(found) / (10.0 * truth.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const size_t q = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  const HNSWParams params{16, 100, 0.36067376f, 42, 8};

  const auto data = clustered(n, dim, 1);
  const auto queries = clustered(q, dim, 2);
  std::vector<std::span<const float>> rows;
  for (size_t i = 0; i < n; ++i) rows.emplace_back(data.data() + i * dim, dim);
  const auto truth = exact_top10(data, queries, dim);

  std::printf(
      "Data: %zu x %zu float32, 100 Gaussian clusters; %zu queries; L2; M=%llu, "
      "ef_construction=%llu; %u hardware threads\n\n",
      n, dim, q, static_cast<unsigned long long>(params.m),
      static_cast<unsigned long long>(params.ef_construction), std::thread::hardware_concurrency());

  auto sequential = *HNSWIndex::create(dim, params, Metric::L2);
  auto start = Clock::now();
  for (const auto& row : rows) {
    if (!sequential.insert(row)) std::abort();
  }
  const double sequential_seconds = seconds_since(start);

  tbb::task_arena arena;
  start = Clock::now();
  auto builder = vellox::hnsw::ParallelBuilder::create(dim, params, Metric::L2, false, rows);
  (*builder)->insert_all(&arena);
  const size_t builder_bytes = (*builder)->memory_usage();
  auto parallel = *(*builder)->into_index();
  const double parallel_seconds = seconds_since(start);
  builder.value().reset();

  std::printf("| build | threads | seconds | inserts/s | graph MiB | builder MiB |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| sequential insert | 1 | %.2f | %.0f | %.1f | - |\n", sequential_seconds,
              n / sequential_seconds, sequential.memory_usage() / 1048576.0);
  std::printf("| build_parallel | %d | %.2f | %.0f | %.1f | %.1f |\n\n", arena.max_concurrency(),
              parallel_seconds, n / parallel_seconds, parallel.memory_usage() / 1048576.0,
              builder_bytes / 1048576.0);

  std::printf("| graph | ef | queries/s (1 thread) | us/query | recall@10 |\n");
  std::printf("|---|---|---|---|---|\n");
  report_search("sequential", sequential, queries, truth, dim);
  report_search("parallel", parallel, queries, truth, dim);
  return 0;
}
