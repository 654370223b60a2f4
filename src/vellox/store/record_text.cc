// A record's text: kept in its metadata under the key "text" (metadata
// that is not an object keeps none), and indexed for keyword search when
// the store has a text index.
#include <algorithm>

#include "vellox/storage/wal_entry.h"
#include "vellox/store/record_check.h"
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

constexpr const char* kTextKey = "text";
// Items of a list with text logged in one write.
constexpr size_t kLoggedChunk = 4096;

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
  // The whole list is checked first, so a list with a bad item writes
  // nothing. It is then written in chunks, each logged in one synced write
  // before it is applied: every item is durable when the call returns, and a
  // chunk that fails (its log, its graph) leaves the earlier ones written.
  VELLOX_TRY(check_batch(items));
  VELLOX_TRY(enable_text_search());
  const size_t count = items.size();
  for (size_t at = 0; at < count; at += kLoggedChunk) {
    const auto first = items.begin() + static_cast<ptrdiff_t>(at);
    const auto last = items.begin() + static_cast<ptrdiff_t>(std::min(count, at + kLoggedChunk));
    VELLOX_TRY(write_logged_batch({std::make_move_iterator(first), std::make_move_iterator(last)}));
  }
  return count;
}

Status VectorStore::write_logged_batch(std::vector<BatchItem> items) {
  if (files_) {
    VELLOX_TRY(files_->log.check_writable());
    // Emptied before, not between logging and applying: a checkpoint there
    // would let the log go before the records it holds are in memory.
    if (files_->log.checkpoint_due()) VELLOX_TRY(checkpoint_wal());
    std::vector<WalEntry> entries;
    entries.reserve(items.size());
    for (const BatchItem& item : items) {
      VELLOX_ASSIGN_OR_RETURN(const std::string metadata_text,
                              checked_metadata_text(item.id, item.vector.size(), item.metadata));
      VELLOX_ASSIGN_OR_RETURN(
          WalEntry entry, item.text ? WalEntry::insert_node_with_text(item.id, item.vector,
                                                                      metadata_text, *item.text)
                                    : WalEntry::insert_node(item.id, item.vector, metadata_text));
      entries.push_back(std::move(entry));
    }
    VELLOX_TRY(files_->log.write_synced(entries));
  }
  VELLOX_TRY(apply_batch(items));
  // In list order, so that a repeated id keeps its last text, as a replay
  // of the log would.
  for (const BatchItem& item : items) {
    if (item.text) VELLOX_TRY(text_index_->index_document(item.id, *item.text));
  }
  if (files_ && files_->log.checkpoint_due()) (void)checkpoint_wal();
  check_memory_pressure();
  return ok();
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
