// "manifest.json" of a segments directory (the segment manager's settings
// and its frozen segment list) and "pending_merge.meta" (a finished
// background merge not yet installed). Both are pretty-printed JSON with
// two-space indentation and keys in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellox/common/json.h"
#include "vellox/common/result.h"
#include "vellox/segments/merge_policy.h"
#include "vellox/segments/segment_config.h"

namespace vellox {

inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kPendingMergeName = "pending_merge.meta";

struct SegmentManifest {
  SegmentConfig config;
  MergePolicy merge_policy;
  uint64_t next_segment_id = 0;
  uint64_t generation = 0;
  std::vector<uint64_t> segment_ids;
};

std::string build_manifest(const SegmentManifest& manifest);
// Reads every key leniently: a missing key, or one of another type, takes
// its default (dimensions 128, L2, capacity 100000, default parameters and
// policy, no segments).
SegmentManifest parse_manifest(const Json& json);
SegmentConfig parse_config(const Json& json);
MergePolicy parse_merge_policy(const Json& json);

struct PendingMergeMarker {
  uint64_t merged_segment_id = UINT64_MAX;
  std::vector<uint64_t> source_ids;
  uint64_t total_vectors = 0;  // nodes of the sources
  // Nodes of the merged segment when the merge left dead nodes out; absent
  // (and not written) when it kept total_vectors.
  std::optional<uint64_t> merged_vectors;
};

std::string build_pending_merge(const PendingMergeMarker& marker);
PendingMergeMarker parse_pending_merge(const Json& json);

// "segment_{id}.bin".
std::string segment_file_name(uint64_t id);
// The id of a name of that form (decimal u64), if it is one.
std::optional<uint64_t> segment_id_of(std::string_view name);

}  // namespace vellox
