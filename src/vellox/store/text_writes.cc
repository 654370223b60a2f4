// The store's text index: enabling it, writing text with a record, and
// keeping it in step with the log.
//
// A persistent store logs each text write with its record (and deletions
// as ever), so the log holds every change the index has not committed.
// The index commits before anything empties the log (a flush or a
// checkpoint); an open replays the log's entries into it. Text is thus
// durable exactly when its record is.
#include "vellox/storage/file_names.h"
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

constexpr const char* kNotEnabled = "Text search not enabled. Call enable_text_search() first.";

}  // namespace

Status VectorStore::enable_text_search(std::optional<TextSearchConfig> config) {
  if (text_index_) return ok();
  const TextSearchConfig chosen = config.value_or(text_search_config_.value_or(TextSearchConfig{}));
  if (!files_) {
    VELLOX_ASSIGN_OR_RETURN(TextIndex index, TextIndex::open_in_memory(chosen));
    text_index_.emplace(std::move(index));
    return ok();
  }
  const std::string dir = text_index_dir();
  VELLOX_TRY(files_->fs->create_dirs(dir));
  auto index = TextIndex::open(dir, chosen);
  if (!index) {
    return fail(
        std::move(index).error().prefixed(fmt::format("Failed to open the text index {}", dir)));
  }
  text_index_.emplace(std::move(*index));
  return ok();
}

std::string VectorStore::text_index_dir() const { return text_index_dir_for(files_->vell.path()); }

Status VectorStore::open_existing_text_index() {
  VELLOX_ASSIGN_OR_RETURN(const bool present, files_->fs->exists(text_index_dir()));
  if (!present) return ok();
  return enable_text_search();
}

Status VectorStore::replay_text(std::string_view id, std::string_view text) {
  VELLOX_TRY(enable_text_search());
  return text_index_->index_document(id, text);
}

Status VectorStore::commit_text() { return text_index_ ? text_index_->commit() : ok(); }

Result<Slot> VectorStore::set_with_text(std::string_view id, std::span<const float> vector,
                                        std::string_view text, Json metadata) {
  if (!text_index_) return make_error(ErrorKind::Unsupported, kNotEnabled);
  return write_record(id, vector, std::move(metadata), nullptr, text);
}

}  // namespace vellox
