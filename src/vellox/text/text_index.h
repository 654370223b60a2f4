// A keyword index over the records' text: one engine document per record,
// holding its id (stored, matched exactly) and its text (analysed with
// positions, not stored), ranked by BM25 (k1 = 1.2, b = 0.75).
//
// Changes are seen by the next search at once; commit() makes them durable
// in the index's directory (so does closing the index). A persistent store's log holds every text
// write and deletion until a commit covers them, so the index never needs
// to commit on its own.
//
// Thread-safe: the engine's objects are not, so every call takes the
// index's own mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vellox/common/result.h"

namespace vellox {

struct TextSearchConfig {
  // Memory budget of the index writer in megabytes of 1,000,000 bytes.
  size_t writer_buffer_mb = 50;
};

struct TextHit {
  std::string id;
  float score;  // BM25 relevance, larger is better
};

class TextIndex {
 public:
  // Opens the index in `dir`, creating it (and `dir`) when there is none.
  // Engine failures (a damaged index, another writer holding its lock) are
  // ErrorKind::Io errors carrying the engine's message.
  static Result<TextIndex> open(const std::string& dir, const TextSearchConfig& config = {});
  // An index that lives in memory only.
  static Result<TextIndex> open_in_memory(const TextSearchConfig& config = {});

  TextIndex(TextIndex&&) noexcept;
  TextIndex& operator=(TextIndex&&) noexcept;
  ~TextIndex();

  // Replaces the text of `id` (an upsert).
  Status index_document(std::string_view id, std::string_view text);
  // Removes the text of `id`; an id without text changes nothing.
  Status delete_document(std::string_view id);
  // Makes every change so far durable (nothing to do when there is none).
  Status commit();
  bool has_uncommitted_changes() const;
  size_t document_count() const;
  const TextSearchConfig& config() const { return config_; }

  // The top `k` documents for `query` by BM25, best first, among those whose
  // id `accept` keeps (all when it is empty). Terms are OR-combined; the
  // query grammar has phrases in double quotes, `+` (required) and `-`
  // (excluded) terms, AND / OR / NOT and the field prefix `text:`. A blank
  // query finds nothing; a malformed one, or one whose every term is
  // excluded, fails with ErrorKind::InvalidArgument "Invalid query: {}".
  // REQUIRES: k >= 1.
  Result<std::vector<TextHit>> search(
      std::string_view query, size_t k,
      const std::function<bool(std::string_view)>& accept = {}) const;

 private:
  struct Engine;
  TextIndex(std::unique_ptr<Engine> engine, TextSearchConfig config);

  std::unique_ptr<Engine> engine_;
  TextSearchConfig config_;
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

}  // namespace vellox
