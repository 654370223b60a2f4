// The exact matching sets of the last few filters searched with, so that a
// run of searches under one filter answers it from the metadata index once,
// not once per query: building the set costs about as much as a filtered
// graph walk when a tenth of the records match. An entry is valid for one
// version of the metadata index (see MetadataIndex::version); any write
// makes every entry stale.
//
// Thread safety: any number of searches may look up and insert at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vellox/store/slot_filter.h"

namespace vellox {

class MatchingSetCache {
 public:
  // At most this many sets are kept, the most recently used ones.
  static constexpr size_t kCapacity = 4;
  // Longer keys (filters with long lists of values) are not kept: their
  // sets are rarely asked for twice and the keys cost memory.
  static constexpr size_t kMaxKeyBytes = 4096;

  // The set kept for the filter key at this index version; null when none.
  std::shared_ptr<const SlotSet> find(std::string_view key, uint64_t version);
  void insert(std::string key, uint64_t version, std::shared_ptr<const SlotSet> set);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const SlotSet> set;
  };

  // Drops every entry of another version. REQUIRES: mutex_ held.
  void move_to_version(uint64_t version);

  std::mutex mutex_;
  uint64_t version_ = 0;
  std::vector<Entry> entries_;  // least recently used first
};

}  // namespace vellox
