// A crash loop over a store workload: the workload runs once to record what a
// reader observes after each step and to count its file operations; then, for
// every mutating file operation, it runs again, stops right after that
// operation, crashes (process crash and power loss) and reopens. The reopened
// store must show the state after a step the workload acknowledged (or after
// the one in flight), never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fault_fs.h"
#include "vellox/common/mem_fs.h"
#include "vellox/store/vector_store.h"

namespace vellox {

// One step of a workload; false when the store refused it.
using StoreStep = std::function<bool(VectorStore&)>;

// `open(fs)` opens the store under "/db"; `observe(store)` is what a reader
// sees, compared with ==; `describe(observed)` prints it. Log checkpoints
// come every `checkpoint_threshold` entries, so the workload crosses them.
template <typename Open, typename Observe, typename Describe>
void expect_acknowledged_state_after_every_crash(const Open& open,
                                                 const std::vector<StoreStep>& steps,
                                                 const Observe& observe, const Describe& describe,
                                                 size_t checkpoint_threshold) {
  using Observed = decltype(observe(std::declval<const VectorStore&>()));
  std::vector<Observed> states;
  {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    auto store = open(mem);
    ASSERT_TRUE(store) << store.error().text();
    store->set_wal_checkpoint_threshold(checkpoint_threshold);
    states.push_back(observe(*store));
    for (const StoreStep& step : steps) {
      ASSERT_TRUE(step(*store));
      states.push_back(observe(*store));
    }
  }
  // The steps acknowledged before the run stopped, and the one in flight.
  const auto run = [&](FaultFs& fs) -> std::pair<size_t, size_t> {
    auto store = open(fs);
    if (!store) return {0, 0};
    store->set_wal_checkpoint_threshold(checkpoint_threshold);
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i](*store)) return {i, i + 1};
    }
    return {steps.size(), steps.size()};
  };
  MemFs counting_mem;
  ASSERT_TRUE(counting_mem.create_dirs("/db"));
  FaultFs counting(counting_mem);
  run(counting);
  const uint64_t total = counting.mutation_count();
  for (const CrashMode mode : {CrashMode::kProcessCrash, CrashMode::kPowerLoss}) {
    for (uint64_t n = 1; n <= total; ++n) {
      MemFs mem;
      ASSERT_TRUE(mem.create_dirs("/db"));
      FaultFs fs(mem);
      fs.stop_after(n);
      const auto [acknowledged, in_flight] = run(fs);
      mem.crash(mode);
      auto reopened = open(mem);
      ASSERT_TRUE(reopened) << "after operation " << n << ": " << reopened.error().text();
      const Observed got = observe(*reopened);
      bool matched = false;
      for (size_t i = acknowledged; i <= in_flight && !matched; ++i) matched = got == states[i];
      EXPECT_TRUE(matched) << "mode " << static_cast<int>(mode) << " after operation " << n << ": "
                           << describe(got) << "; expected state " << acknowledged << ".."
                           << in_flight << ", e.g. " << describe(states[acknowledged]);
    }
  }
}

}  // namespace vellox
