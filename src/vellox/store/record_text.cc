// A record's text: kept in its metadata under the key "text" (metadata
// that is not an object keeps none), and indexed for keyword search when
// the store has a text index.
#include <algorithm>

#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

constexpr const char* kTextKey = "text";

bool holds_text(const Json& metadata) {
  return metadata.is_object() && metadata.contains(kTextKey);
}

}  // namespace

Result<size_t> VectorStore::set_items(std::vector<BatchItem> items) {
  const bool has_text =
      std::any_of(items.begin(), items.end(), [](const BatchItem& item) { return item.text; });
  if (!has_text) {
    VELLOX_ASSIGN_OR_RETURN(const std::vector<Slot> slots, set_batch(std::move(items)));
    return slots.size();
  }
  for (BatchItem& item : items) {
    if (!item.text || !item.metadata.is_object()) continue;
    if (holds_text(item.metadata)) {
      return make_error(ErrorKind::InvalidValue,
                        "Item '{}': cannot have both 'text' field and 'metadata.text' - use one "
                        "or the other",
                        item.id);
    }
    item.metadata[kTextKey] = *item.text;
  }
  // Items with text are written one at a time, in list order. The whole
  // list is checked first, so a list with a bad item writes nothing; a
  // write that fails after that (its log) leaves the earlier items written.
  VELLOX_TRY(check_batch(items));
  VELLOX_TRY(enable_text_search());
  size_t written = 0;
  for (BatchItem& item : items) {
    if (item.text) {
      VELLOX_TRY(set_with_text(item.id, item.vector, *item.text, std::move(item.metadata)));
    } else {
      VELLOX_TRY(set(item.id, item.vector, std::move(item.metadata)));
    }
    ++written;
  }
  return written;
}

Status VectorStore::update_with_text(std::string_view id,
                                     std::optional<std::span<const float>> vector,
                                     std::optional<Json> metadata, std::string text) {
  if (metadata && holds_text(*metadata)) {
    return make_error(ErrorKind::InvalidValue,
                      "Cannot provide both 'text' parameter and 'metadata.text' - use one or the "
                      "other");
  }
  const std::optional<Slot> slot = live_slot(id);
  if (!slot) return make_error(ErrorKind::NotFound, "Vector with ID '{}' not found", id);
  if (!metadata) metadata = records_.entry(*slot).metadata().value_or(Json::object());
  if (metadata->is_object()) (*metadata)[kTextKey] = text;
  if (!text_index_) return update(id, vector, std::move(metadata));
  // A copy: writing the record again may move the table its vector is in.
  Vector current;
  if (!vector) current.assign(records_.vector(*slot).begin(), records_.vector(*slot).end());
  VELLOX_TRY(set_with_text(id, vector.value_or(std::span<const float>(current)), text,
                           std::move(*metadata)));
  return ok();
}

}  // namespace vellox
