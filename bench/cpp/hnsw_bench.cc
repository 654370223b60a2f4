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

#include "bench_data.h"
#include "vellox/hnsw/hnsw_index.h"
#include "vellox/hnsw/parallel_builder.h"

namespace {

using bench::Clock;
using bench::clustered;
using bench::seconds_since;
using vellox::Metric;
using vellox::hnsw::HNSWIndex;
using vellox::hnsw::HNSWParams;

// For each beam width, runs every query on one thread asking for 10 hits, then prints queries per
// second, microseconds per query and recall as hits found in the exact top 10 divided by 10 per
// query; for example, 9,500 found over 1,000 queries gives 0.9500.
void report_search(const char* build, const HNSWIndex& index, const std::vector<float>& queries,
                   const std::vector<std::vector<uint32_t>>& truth, size_t dim) {
  for (const size_t ef : {10, 32, 64, 100, 200}) {
    size_t found = 0;
    const auto start = Clock::now();
    for (size_t i = 0; i < truth.size(); ++i) {
      const auto hits = index.search({queries.data() + i * dim, dim}, 10, ef);
      for (const auto& hit : hits) {
        // Each truth list holds distinct row indices, so each hit adds at most one.
        found += std::count(truth[i].begin(), truth[i].end(), hit.node_id);
      }
    }
    // The elapsed time also includes the recall counting done inside the loop.
    const double elapsed = seconds_since(start);
    // For example, 0.5 s over 1,000 queries prints 2000 queries/s and 500.0 us/query.
    std::printf("| %s | %zu | %.0f | %.1f | %.4f |\n", build, ef,
                static_cast<double>(truth.size()) / elapsed, 1e6 * elapsed / truth.size(),
                static_cast<double>(found) / (10.0 * truth.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // strtoul returns 0 for non-numeric text, so a bad argument becomes 0 rather than an error.
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const size_t q = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  const HNSWParams params{16, 100, 0.36067376f, 42, 8};

  // Both calls use the same fixed centre seed, so the queries fall in the same clusters as the
  // data; only the per-point seed differs.
  const auto data = clustered(n, dim, 1);
  const auto queries = clustered(q, dim, 2);
  std::vector<std::span<const float>> rows;
  // These spans point into data, which must outlive both builds.
  for (size_t i = 0; i < n; ++i) rows.emplace_back(data.data() + i * dim, dim);
  // Computed once and shared by both graphs, so their recall figures are directly comparable.
  const auto truth = bench::exact_top10(data, queries, dim, Metric::L2);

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
  // The parallel time covers creating the builder, insert_all and into_index.
  auto builder = vellox::hnsw::ParallelBuilder::create(dim, params, Metric::L2, false, rows);
  (*builder)->insert_all(&arena);
  // Read before into_index so the table can report the builder's own footprint separately from the
  // finished graph.
  const size_t builder_bytes = (*builder)->memory_usage();
  auto parallel = *(*builder)->into_index();
  const double parallel_seconds = seconds_since(start);
  // Released after the timer stopped, so its teardown is not counted.
  builder.value().reset();

  std::printf("| build | threads | seconds | inserts/s | graph MiB | builder MiB |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| sequential insert | 1 | %.2f | %.0f | %.1f | - |\n", sequential_seconds,
              n / sequential_seconds, sequential.memory_usage() / 1048576.0);
  // max_concurrency of the default arena is the thread count reported for the parallel build.
  std::printf("| build_parallel | %d | %.2f | %.0f | %.1f | %.1f |\n\n", arena.max_concurrency(),
              parallel_seconds, n / parallel_seconds, parallel.memory_usage() / 1048576.0,
              builder_bytes / 1048576.0);

  std::printf("| graph | ef | queries/s (1 thread) | us/query | recall@10 |\n");
  std::printf("|---|---|---|---|---|\n");
  report_search("sequential", sequential, queries, truth, dim);
  report_search("parallel", parallel, queries, truth, dim);
  return 0;
}
