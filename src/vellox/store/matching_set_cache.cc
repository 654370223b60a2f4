/*
 * Keeps at most kCapacity filter sets in a vector ordered by recency. find and insert both lock
 * the mutex and call move_to_version first, so the first call at a new index version empties the
 * cache.
 */
#include "vellox/store/matching_set_cache.h"

#include <algorithm>
#include <utility>

namespace vellox {

void MatchingSetCache::move_to_version(uint64_t version) {
  // Any different version clears the entries, whether it is higher or lower.
  if (version_ == version) return;
  entries_.clear();
  version_ = version;
}

std::shared_ptr<const SlotSet> MatchingSetCache::find(std::string_view key, uint64_t version) {
  const std::lock_guard lock(mutex_);
  move_to_version(version);
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return nullptr;
  // The hit moves to the back, the most recently used end.
  std::rotate(it, it + 1, entries_.end());
  return entries_.back().set;
}

void MatchingSetCache::insert(std::string key, uint64_t version,
                              std::shared_ptr<const SlotSet> set) {
  // Oversized keys return before the lock is taken.
  if (key.size() > kMaxKeyBytes) return;
  const std::lock_guard lock(mutex_);
  move_to_version(version);
  // A key already present keeps its set and its place.
  if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; })) {
    return;
  }
  // At capacity, the least recently used entry at the front is evicted.
  if (entries_.size() == kCapacity) entries_.erase(entries_.begin());
  entries_.push_back({std::move(key), std::move(set)});
}

}  // namespace vellox
