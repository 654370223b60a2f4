/*
 * Converts the segment directory's manifest and pending-merge marker to and from JSON text, and
 * maps segment ids to file names and back. Parsing is lenient: a missing member or one of the
 * wrong type takes a default instead of failing, so any JSON value yields a manifest. Building
 * writes a fixed set of keys indented two spaces, and parsing reads the same keys.
 */
#include "vellox/segments/segment_manifest.h"

#include <charconv>

#include <fmt/format.h>

#include "vellox/distance/metric.h"

namespace vellox {
namespace {

// Gives null for a non-object or a missing key, which lets every reader below treat both cases as
// absent.
const Json* member(const Json& json, const char* key) {
  if (!json.is_object()) return nullptr;
  const auto it = json.find(key);
  return it == json.end() ? nullptr : &*it;
}

// Only a non-negative integer is taken; a negative number, a float, a string or a missing key all
// give the fallback.
uint64_t unsigned_or(const Json& json, const char* key, uint64_t fallback) {
  const Json* value = member(json, key);
  return value != nullptr && value->is_number_unsigned() ? value->get<uint64_t>() : fallback;
}

bool bool_or(const Json& json, const char* key, bool fallback) {
  const Json* value = member(json, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// Entries that are not unsigned integers are dropped silently rather than failing; a missing or
// non-array member gives an empty list.
std::vector<uint64_t> unsigned_list(const Json& json, const char* key) {
  std::vector<uint64_t> out;
  const Json* value = member(json, key);
  if (value == nullptr || !value->is_array()) return out;
  for (const Json& entry : *value) {
    if (entry.is_number_unsigned()) out.push_back(entry.get<uint64_t>());
  }
  return out;
}

Json ids_json(const std::vector<uint64_t>& ids) {
  Json out = Json::array();
  for (const uint64_t id : ids) out.push_back(id);
  return out;
}

}  // namespace

// ml and seed are not written, since parse_config fills them from the defaults. Quantization goes
// out under two keys, and either one turns it on when read.
std::string build_manifest(const SegmentManifest& manifest) {
  const SegmentConfig& config = manifest.config;
  const MergePolicy& policy = manifest.merge_policy;
  Json json = Json::object();
  json["dimensions"] = static_cast<uint64_t>(config.dimensions);
  json["distance_fn"] = std::string(metric_name(config.metric));
  json["generation"] = manifest.generation;
  json["merge_policy"] = {
      {"enabled", policy.enabled},
      {"max_segments", static_cast<uint64_t>(policy.max_segments)},
      {"min_segments", static_cast<uint64_t>(policy.min_segments)},
      {"min_vectors", static_cast<uint64_t>(policy.min_vectors)},
      {"size_ratio_threshold", static_cast<double>(policy.size_ratio_threshold)}};
  json["next_segment_id"] = manifest.next_segment_id;
  json["params"] = {{"ef_construction", config.params.ef_construction},
                    {"m", config.params.m},
                    {"max_level", static_cast<uint64_t>(config.params.max_level)}};
  json["quantization_mode"] = config.quantization ? "sq8" : "none";
  json["segment_capacity"] = static_cast<uint64_t>(config.segment_capacity);
  json["segment_ids"] = ids_json(manifest.segment_ids);
  json["use_quantization"] = config.quantization;
  return json.dump(2);
}

SegmentConfig parse_config(const Json& json) {
  SegmentConfig config;
  config.dimensions = unsigned_or(json, "dimensions", 128);
  config.metric = Metric::L2;
  // Any name other than the three handled here, and a missing or non-string value, leaves the
  // metric at L2.
  if (const Json* name = member(json, "distance_fn"); name != nullptr && name->is_string()) {
    const auto& text = name->get_ref<const std::string&>();
    if (text == "Cosine") config.metric = Metric::Cosine;
    if (text == "InnerProduct" || text == "NegativeDotProduct")
      config.metric = Metric::InnerProduct;
  }
  // Missing values fall back to fixed defaults: 128 dimensions, capacity 100000, ef_construction
  // 100, m 16 and max_level 8.
  config.segment_capacity = unsigned_or(json, "segment_capacity", 100000);
  static const Json kNoObject = Json::object();
  const Json* params = member(json, "params");
  const Json& p = params != nullptr && params->is_object() ? *params : kNoObject;
  config.params.ef_construction = unsigned_or(p, "ef_construction", 100);
  config.params.m = unsigned_or(p, "m", 16);
  // Only the low eight bits are kept, so 300 becomes 44.
  config.params.max_level = static_cast<uint8_t>(unsigned_or(p, "max_level", 8) & 0xFF);
  // ml and seed are the same for every graph of every store.
  config.params.ml = hnsw::HNSWParams{}.ml;
  config.params.seed = hnsw::HNSWParams{}.seed;
  const Json* mode = member(json, "quantization_mode");
  const bool sq8 = mode != nullptr && mode->is_string() && mode->get<std::string>() == "sq8";
  // Either the string mode or the boolean flag enables SQ8, so a manifest carrying only one of
  // them still loads quantized.
  config.quantization = sq8 || bool_or(json, "use_quantization", false);
  return config;
}

MergePolicy parse_merge_policy(const Json& json) {
  MergePolicy policy;
  const Json* value = member(json, "merge_policy");
  // Without a merge_policy object, or for each field it lacks, the MergePolicy defaults stay.
  if (value == nullptr || !value->is_object()) return policy;
  policy.enabled = bool_or(*value, "enabled", policy.enabled);
  policy.max_segments = unsigned_or(*value, "max_segments", policy.max_segments);
  policy.min_segments = unsigned_or(*value, "min_segments", policy.min_segments);
  policy.min_vectors = unsigned_or(*value, "min_vectors", policy.min_vectors);
  if (const Json* ratio = member(*value, "size_ratio_threshold");
      ratio != nullptr && ratio->is_number()) {
    policy.size_ratio_threshold = static_cast<float>(ratio->get<double>());
  }
  return policy;
}

SegmentManifest parse_manifest(const Json& json) {
  SegmentManifest manifest;
  manifest.config = parse_config(json);
  manifest.merge_policy = parse_merge_policy(json);
  manifest.next_segment_id = unsigned_or(json, "next_segment_id", 0);
  manifest.generation = unsigned_or(json, "generation", 0);
  manifest.segment_ids = unsigned_list(json, "segment_ids");
  return manifest;
}

std::string build_pending_merge(const PendingMergeMarker& marker) {
  Json json = Json::object();
  json["merged_segment_id"] = marker.merged_segment_id;
  json["source_ids"] = ids_json(marker.source_ids);
  json["total_vectors"] = marker.total_vectors;
  // merged_vectors is written only when set and different from total_vectors.
  if (marker.merged_vectors && *marker.merged_vectors != marker.total_vectors) {
    json["merged_vectors"] = *marker.merged_vectors;
  }
  return json.dump(2);
}

PendingMergeMarker parse_pending_merge(const Json& json) {
  PendingMergeMarker marker;
  // A missing merged id reads as UINT64_MAX.
  marker.merged_segment_id = unsigned_or(json, "merged_segment_id", UINT64_MAX);
  marker.source_ids = unsigned_list(json, "source_ids");
  marker.total_vectors = unsigned_or(json, "total_vectors", 0);
  // A present merged_vectors that is not an unsigned integer falls back to total_vectors.
  if (json.contains("merged_vectors")) {
    marker.merged_vectors = unsigned_or(json, "merged_vectors", marker.total_vectors);
  }
  return marker;
}

// Id 7 gives "segment_7.bin".
std::string segment_file_name(uint64_t id) { return fmt::format("segment_{}.bin", id); }

std::optional<uint64_t> segment_id_of(std::string_view name) {
  constexpr std::string_view kPrefix = "segment_";
  constexpr std::string_view kSuffix = ".bin";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Only plain decimal digits between prefix and suffix pass, so a sign, spaces or an empty id
  // such as "segment_.bin" are rejected.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t id = 0;
  // from_chars rejects ids beyond uint64 range. Leading zeros are accepted, so "segment_007.bin"
  // gives 7, although segment_file_name(7) is "segment_7.bin".
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace vellox
