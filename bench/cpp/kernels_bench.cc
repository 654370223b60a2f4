// Nanoseconds per distance call for every kernel build this processor runs,
// for both primitive kernels and the dimensions that matter in practice.
// Operands are one fixed pair, so they stay in the first-level cache: this
// measures the arithmetic, not memory.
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

void register_all() {
  for (const vellox::KernelBuild& build : vellox::supported_kernel_builds()) {
    for (size_t dim : kDimensions) {
      const std::string suffix = std::string("/") + build.name + "/" + std::to_string(dim);
      benchmark::RegisterBenchmark(("l2_squared" + suffix).c_str(), run_kernel,
                                   build.l2_squared, dim);
      benchmark::RegisterBenchmark(("dot" + suffix).c_str(), run_kernel, build.dot, dim);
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
