/*
 * Validates the JSON `config` a store is opened with and copies its counts into
 * VectorStoreOptions. merge_store_config accepts only the "hnsw" key and hands its value to
 * merge_hnsw. merge_hnsw checks every setting name before any value is read, then merge_count
 * copies each count into its option. An option already given on its own wins, and the first bad
 * key or value stops the merge with InvalidValue.
 */
#include "vellox/store/store_config.h"

#include <optional>
#include <string>
#include <string_view>

namespace vellox {
namespace {

// Leaves `option` as it is when the setting is absent or the option is already set, so an explicit
// option wins without the setting even being checked. Otherwise it accepts unsigned numbers and
// signed integers at or above zero: 16 passes, while -1 and 2.5 fail.
Status merge_count(const Json& settings, std::string_view name, std::optional<size_t>& option) {
  const auto found = settings.find(std::string(name));
  if (found == settings.end() || option) return ok();
  if (!found->is_number_unsigned() && !(found->is_number_integer() && *found >= 0)) {
    return make_error(ErrorKind::InvalidValue,
                      "config 'hnsw' setting '{}' must be a non-negative integer", name);
  }
  option = found->get<size_t>();
  return ok();
}

Status merge_hnsw(const Json& settings, VectorStoreOptions& options) {
  if (!settings.is_object()) return make_error(ErrorKind::InvalidValue, "'hnsw' must be a dict");
  // All names are checked before any value is merged, so an unknown name leaves `options`
  // untouched by this object.
  for (const auto& [name, value] : settings.items()) {
    if (name != "m" && name != "ef_construction" && name != "ef_search") {
      return make_error(ErrorKind::InvalidValue,
                        "Unknown 'hnsw' setting: '{}'. Valid: m, ef_construction, ef_search", name);
    }
  }
  VELLOX_TRY(merge_count(settings, "m", options.m));
  VELLOX_TRY(merge_count(settings, "ef_construction", options.ef_construction));
  return merge_count(settings, "ef_search", options.ef_search);
}

}  // namespace

Status merge_store_config(const Json& config, VectorStoreOptions& options) {
  if (!config.is_object()) return make_error(ErrorKind::InvalidValue, "config must be a dict");
  for (const auto& [key, value] : config.items()) {
    if (key != "hnsw") {
      return make_error(ErrorKind::InvalidValue, "Unknown config key: '{}'. Valid: hnsw", key);
    }
    VELLOX_TRY(merge_hnsw(value, options));
  }
  return ok();
}

}  // namespace vellox
