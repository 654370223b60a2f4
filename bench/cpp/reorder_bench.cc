// Search rates of one graph and its breadth-first renumbered copy.
//
//   reorder_bench [count] [dimensions] [queries] [ef] [rounds] [metric]
//   (defaults 100000 128 1000 64 7 l2; metric l2, cosine, ip or sq8)
//
// Builds one graph with the parallel builder, makes renumbered copies (see
// node_order.h), then searches the same queries on each graph in turn,
// rotating which goes first, for `rounds` rounds; prints the median
// queries/s per graph, recall@10 against exact results and the time the
// renumbering took. Results of the copies are checked against the
// original's: same slots, same distances (or equal distances whose slots
// the node-id tie-break ordered differently).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "bench_data.h"
#include "vellox/hnsw/hnsw_index.h"
#include "vellox/hnsw/node_order.h"

namespace {

using bench::Clock;
using bench::clustered;
using bench::exact_top10;
using bench::seconds_since;
using vellox::Metric;
using vellox::hnsw::HNSWIndex;
using vellox::hnsw::HNSWParams;

// Renumbered breadth-first, then stably split: nodes with upper levels
// first (the ones every greedy descent reads), then the others.
std::vector<uint32_t> upper_first_order(const HNSWIndex& index) {
  auto order = vellox::hnsw::breadth_first_order(index.storage(), index.entry_point());
  std::stable_partition(order.begin(), order.end(),
                        [&](uint32_t node) { return index.storage().level(node) > 0; });
  return order;
}

struct Run {
  double seconds;
  size_t found;
  std::vector<vellox::hnsw::SearchHit> hits;  // all queries' hits, in order
};

Run search_all(const HNSWIndex& index, const std::vector<float>& queries, size_t dim, size_t ef,
               const std::vector<std::vector<uint32_t>>& truth) {
  Run run{0.0, 0, {}};
  run.hits.reserve(truth.size() * 10);
  const auto start = Clock::now();
  for (size_t i = 0; i < truth.size(); ++i) {
    const auto hits = index.search({queries.data() + i * dim, dim}, 10, ef);
    run.hits.insert(run.hits.end(), hits.begin(), hits.end());
  }
  run.seconds = seconds_since(start);
  for (size_t i = 0; i < truth.size(); ++i) {
    for (size_t j = i * 10; j < std::min(run.hits.size(), i * 10 + 10); ++j) {
      run.found += std::count(truth[i].begin(), truth[i].end(), run.hits[j].slot);
    }
  }
  return run;
}

// How the copy's hits compare with the original's: identical, or differing
// only in which slots hold places with equal distances (ties, which the
// node-id tie-break decides), or differing in distances too.
const char* compare_results(const Run& a, const Run& b) {
  if (a.hits.size() != b.hits.size()) return "NO (counts differ)";
  bool same_slots = true;
  for (size_t i = 0; i < a.hits.size(); ++i) {
    if (std::memcmp(&a.hits[i].distance, &b.hits[i].distance, sizeof(float)) != 0) {
      return "NO (distances differ)";
    }
    same_slots = same_slots && a.hits[i].slot == b.hits[i].slot;
  }
  return same_slots ? "yes" : "same distances, tied slots differ";
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const size_t q = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  const size_t ef = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 64;
  const size_t rounds = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 7;
  const std::string metric_name = argc > 6 ? argv[6] : "l2";
  const bool quantized = metric_name == "sq8";
  const Metric metric = metric_name == "cosine" ? Metric::Cosine
                        : metric_name == "ip"   ? Metric::InnerProduct
                                                : Metric::L2;
  const HNSWParams params{16, 100, 0.36067376f, 42, 8};

  const auto data = clustered(n, dim, 1);
  const auto queries = clustered(q, dim, 2);
  std::vector<std::span<const float>> rows;
  for (size_t i = 0; i < n; ++i) rows.emplace_back(data.data() + i * dim, dim);
  const auto truth = exact_top10(data, queries, dim, metric);

  tbb::task_arena arena(2);
  auto start = Clock::now();
  auto built = HNSWIndex::build_parallel(dim, params, metric, quantized, rows, &arena);
  if (!built) std::abort();
  const HNSWIndex original = std::move(*built);
  const double build_seconds = seconds_since(start);

  start = Clock::now();
  const auto order = vellox::hnsw::breadth_first_order(original.storage(), original.entry_point());
  const double order_seconds = seconds_since(start);
  start = Clock::now();
  const HNSWIndex breadth_first = original.permuted(order);
  const double copy_seconds = seconds_since(start);
  const HNSWIndex upper_first = original.permuted(upper_first_order(original));

  std::printf(
      "Data: %zu x %zu, 100 Gaussian clusters (spread 0.25); %zu queries; %s; M=16, "
      "ef_construction=100; ef=%zu; %zu rounds\n\n",
      n, dim, q, metric_name.c_str(), ef, rounds);
  std::printf(
      "build_parallel (2 threads): %.2f s; breadth-first order: %.3f s; permuted copy: "
      "%.3f s (%.1f %% of the build)\n\n",
      build_seconds, order_seconds, copy_seconds,
      100.0 * (order_seconds + copy_seconds) / build_seconds);

  const HNSWIndex* graphs[] = {&original, &breadth_first, &upper_first};
  const char* names[] = {"insertion order", "breadth-first", "upper levels first"};
  constexpr size_t kGraphs = 3;
  // Untimed check (and warm-up): the copies answer exactly as the original.
  const Run reference = search_all(original, queries, dim, ef, truth);
  const char* identical[kGraphs] = {"yes", "", ""};
  for (size_t g = 1; g < kGraphs; ++g) {
    identical[g] = compare_results(reference, search_all(*graphs[g], queries, dim, ef, truth));
  }

  std::vector<double> seconds[kGraphs];
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < kGraphs; ++k) {
      const size_t g = (r + k) % kGraphs;
      seconds[g].push_back(search_all(*graphs[g], queries, dim, ef, truth).seconds);
    }
  }

  std::printf(
      "| node order | queries/s (1 thread, median) | min..max | recall@10 | same results |\n");
  std::printf("|---|---|---|---|---|\n");
  for (size_t g = 0; g < kGraphs; ++g) {
    auto& s = seconds[g];
    std::sort(s.begin(), s.end());
    std::printf("| %s | %.0f | %.0f..%.0f | %.4f | %s |\n", names[g], q / s[s.size() / 2],
                q / s.back(), q / s.front(), reference.found / (10.0 * q), identical[g]);
  }
  return 0;
}
