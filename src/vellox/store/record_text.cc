// A record's text. Until the store has a text index it keeps a record's
// text in its metadata, under the key "text" (metadata that is not an
// object keeps none), which is what stored files hold; the text index will
// start from these two entry points.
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
    item.metadata[kTextKey] = std::move(*item.text);
  }
  // Items with text are written one at a time, in list order. The whole
  // list is checked first, so a list with a bad item writes nothing; a
  // write that fails after that (its log) leaves the earlier items written.
  VELLOX_TRY(check_batch(items));
  size_t written = 0;
  for (BatchItem& item : items) {
    VELLOX_TRY(set(item.id, item.vector, std::move(item.metadata)));
    ++written;
  }
  return written;
}

Status VectorStore::update_with_text(std::string_view id,
                                     std::optional<std::span<const float>> vector,
                                     std::optional<Json> metadata, std::string text) {
  VELLOX_TRY(check_single_vector_write());
  if (metadata && holds_text(*metadata)) {
    return make_error(ErrorKind::InvalidValue,
                      "Cannot provide both 'text' parameter and 'metadata.text' - use one or the "
                      "other");
  }
  if (!metadata) {
    const std::optional<Slot> slot = live_slot(id);
    if (!slot) return make_error(ErrorKind::NotFound, "Vector with ID '{}' not found", id);
    metadata = records_.entry(*slot).metadata().value_or(Json::object());
  }
  if (metadata->is_object()) (*metadata)[kTextKey] = std::move(text);
  return update(id, vector, std::move(metadata));
}

}  // namespace vellox
