// Nanoseconds per distance call for every kernel build this processor runs,
// for both primitive kernels and the dimensions that matter in practice.
// Operands are one fixed pair, so they stay in the first-level cache: this
// measures the arithmetic, not memory. The batched forms score a block of
// kBatch cache-resident vectors per call; their "vectors" counter lets the
// reader turn the time per call into the time per vector.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "vellox/distance/kernel_builds.h"

namespace {

constexpr size_t kDimensions[] = {128, 384, 768, 1536};

std::vector<float> random_vector(size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

void run_kernel(benchmark::State& state, vellox::KernelFn kernel, size_t dim) {
  const std::vector<float> a = random_vector(dim, 1);
  const std::vector<float> b = random_vector(dim, 2);
  const float* pa = a.data();
  const float* pb = b.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pa);
    benchmark::DoNotOptimize(pb);
    float d = kernel(pa, pb, dim);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dim"] = static_cast<double>(dim);
}

constexpr size_t kBatch = 16;

void run_many(benchmark::State& state, vellox::ManyKernelFn kernel, size_t dim) {
  const std::vector<float> query = random_vector(dim, 1);
  std::vector<float> base;
  for (size_t i = 0; i < kBatch; ++i) {
    const std::vector<float> v = random_vector(dim, static_cast<uint32_t>(2 + i));
    base.insert(base.end(), v.begin(), v.end());
  }
  std::vector<float> out(kBatch);
  const float* pq = query.data();
  const float* pb = base.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pq);
    benchmark::DoNotOptimize(pb);
    kernel(pq, pb, kBatch, dim, dim, out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  state.counters["dim"] = static_cast<double>(dim);
  state.counters["vectors"] = static_cast<double>(kBatch);
}

void register_all() {
  for (const vellox::KernelBuild& build : vellox::supported_kernel_builds()) {
    for (size_t dim : kDimensions) {
      const std::string suffix = std::string("/") + build.name + "/" + std::to_string(dim);
      benchmark::RegisterBenchmark(("l2_squared" + suffix).c_str(), run_kernel, build.l2_squared,
                                   dim);
      benchmark::RegisterBenchmark(("dot" + suffix).c_str(), run_kernel, build.dot, dim);
      benchmark::RegisterBenchmark(("l2_squared_many" + suffix).c_str(), run_many,
                                   build.l2_squared_many, dim);
      benchmark::RegisterBenchmark(("dot_many" + suffix).c_str(), run_many, build.dot_many, dim);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
