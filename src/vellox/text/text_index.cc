/*
 * Keeps a keyword index over record ids on a Xapian database. Each document stores its id as data
 * and carries one boolean id term, so index_document replaces that id's earlier document and
 * delete_document removes it. Every engine call goes through guarded(), which turns the engine's
 * exceptions into errors, and every public method holds the index mutex. Writes only set the
 * uncommitted flag, and commit() makes them durable. search() parses the query, ranks its matches
 * by BM25 and can filter them by an accept callback.
 */
#include "vellox/text/text_index.h"

#include <xapian.h>

#include <optional>

#include "vellox/common/crc32.h"

namespace vellox {
namespace {

// BM25 with k1 = 1.2 and b = 0.75; no query-length term (k2 = 0), query term
// frequencies count once (k3 = 1), and the engine's default floor on
// document length normalisation.
constexpr double kBm25K1 = 1.2;
constexpr double kBm25K2 = 0.0;
constexpr double kBm25K3 = 1.0;
constexpr double kBm25B = 0.75;
constexpr double kBm25MinNormLength = 0.5;

// Ids are found through one boolean term each. The engine limits a term to
// about 245 bytes, so a longer id is found through a hash term and told
// apart from a colliding one by the stored id itself.
constexpr size_t kMaxIdTermBytes = 200;

// A short id gives the term "Q" followed by the id, at most 201 bytes.
std::string id_term(std::string_view id) {
  if (id.size() <= kMaxIdTermBytes) {
    std::string term(1, 'Q');
    term.append(id);
    return term;
  }
  const auto bytes = std::as_bytes(std::span(id.data(), id.size()));
  // A long id's term is its CRC-32 in eight hex digits followed by its length in hex, so a
  // 300-byte id's term ends in 12c. Two long ids share a term only when both values match.
  return fmt::format("H{:08x}{:x}", crc32(bytes), id.size());
}

// Only an exact term belongs to one id alone. Documents found through a hash term must also have
// their stored id compared.
bool term_is_exact(std::string_view id) { return id.size() <= kMaxIdTermBytes; }

Error engine_error(const Xapian::Error& error, ErrorKind kind = ErrorKind::Io) {
  return Error(kind, error.get_description());
}

// Runs fn(), turning the engine's exceptions into errors.
template <typename Fn>
auto guarded(Fn&& fn) -> Result<decltype(fn())> {
  // The narrower engine errors are caught first so that the generic Xapian::Error branch does not
  // absorb them as Io.
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return ok();
    } else {
      return fn();
    }
  } catch (const Xapian::DatabaseCorruptError& error) {
    return fail(engine_error(error, ErrorKind::Corruption));
  } catch (const Xapian::DatabaseLockError& error) {
    return fail(engine_error(error, ErrorKind::Locked));
  } catch (const Xapian::Error& error) {
    return fail(engine_error(error));
  } catch (const std::bad_alloc&) {
    return make_error(ErrorKind::Internal, "Out of memory in the text index");
  }
}

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

bool is_white(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

// True when the query names terms and every one of them is excluded
// ("-a -b"), which the engine would otherwise read as "a OR b".
bool only_excluded_terms(std::string_view query) {
  bool any_term = false;
  bool in_quotes = false;
  bool at_token_start = true;
  for (char c : query) {
    // A quote is checked before the token-start test. A quoted phrase therefore starts with the
    // quote character, so "-a" inside quotes is not an exclusion and the function returns false.
    if (c == '"') in_quotes = !in_quotes;
    if (is_white(c) && !in_quotes) {
      at_token_start = true;
      continue;
    }
    if (!at_token_start) continue;
    at_token_start = false;
    any_term = true;
    // One token that does not start with '-' is enough: "a -b" returns false, while "-a -b"
    // returns true.
    if (c != '-') return false;
  }
  return any_term;
}

// Drops, during the match, documents whose stored id the caller rejects. The k results asked of
// the engine therefore count only accepted documents.
class AcceptIds : public Xapian::MatchDecider {
 public:
  explicit AcceptIds(const std::function<bool(std::string_view)>& accept) : accept_(accept) {}
  bool operator()(const Xapian::Document& doc) const override {
    const std::string id = doc.get_data();
    return accept_(id);
  }

 private:
  // Only a reference is held, which is enough because the decider lives only inside the search()
  // call that owns the callback.
  const std::function<bool(std::string_view)>& accept_;
};

}  // namespace

struct TextIndex::Engine {
  explicit Engine(Xapian::WritableDatabase database) : db(std::move(database)) {
    parser.set_database(db);
    // Words with no operator between them match any of them, and BM25 then ranks documents with
    // more matching terms higher.
    parser.set_default_op(Xapian::Query::OP_OR);
    // "text:word" is read as plain "word", because the generator indexes the text without a
    // prefix.
    parser.add_prefix("text", "");
  }

  // Deletes every document of `id`.
  void delete_id(std::string_view id, const std::string& term) {
    if (term_is_exact(id)) {
      db.delete_document(term);
      return;
    }
    // A hash term may be shared with colliding ids. Matching documents are collected before any is
    // deleted, so the posting list is not changed while it is being walked.
    std::vector<Xapian::docid> found;
    for (auto it = db.postlist_begin(term); it != db.postlist_end(term); ++it) {
      if (db.get_document(*it).get_data() == id) found.push_back(*it);
    }
    for (const Xapian::docid doc : found) db.delete_document(doc);
  }

  Xapian::WritableDatabase db;
  Xapian::TermGenerator terms;
  Xapian::QueryParser parser;
  // Set by every write and cleared only by a commit that succeeds.
  bool uncommitted = false;
};

TextIndex::TextIndex(std::unique_ptr<Engine> engine, TextSearchConfig config)
    : engine_(std::move(engine)), config_(config) {}
TextIndex::TextIndex(TextIndex&&) noexcept = default;
TextIndex& TextIndex::operator=(TextIndex&&) noexcept = default;
TextIndex::~TextIndex() = default;

Result<TextIndex> TextIndex::open(const std::string& dir, const TextSearchConfig& config) {
  return guarded([&] {
    // Creates the database when the directory holds none. A lock held by another writer comes back
    // as ErrorKind::Locked.
    Xapian::WritableDatabase db(dir, Xapian::DB_CREATE_OR_OPEN);
    return TextIndex(std::make_unique<Engine>(std::move(db)), config);
  });
}

Result<TextIndex> TextIndex::open_in_memory(const TextSearchConfig& config) {
  return guarded([&] {
    Xapian::WritableDatabase db(std::string(), Xapian::DB_BACKEND_INMEMORY);
    return TextIndex(std::make_unique<Engine>(std::move(db)), config);
  });
}

Status TextIndex::index_document(std::string_view id, std::string_view text) {
  const std::lock_guard lock(*mutex_);
  return guarded([&] {
    Engine& e = *engine_;
    Xapian::Document doc;
    doc.set_data(std::string(id));
    const std::string term = id_term(id);
    doc.add_boolean_term(term);
    // set_document must come before index_text so that the generated terms land in this doc.
    e.terms.set_document(doc);
    e.terms.index_text(std::string(text));
    // The flag is set before the database call, so a write that fails partway still makes the next
    // commit() run.
    e.uncommitted = true;
    if (term_is_exact(id)) {
      // Replacing by term deletes every document that carries the term and adds this one, which
      // keeps one document per id. A hash term cannot be replaced this way without also removing a
      // colliding id's document.
      e.db.replace_document(term, doc);
    } else {
      e.delete_id(id, term);
      e.db.add_document(doc);
    }
  });
}

Status TextIndex::delete_document(std::string_view id) {
  const std::lock_guard lock(*mutex_);
  return guarded([&] {
    engine_->uncommitted = true;
    engine_->delete_id(id, id_term(id));
  });
}

Status TextIndex::commit() {
  const std::lock_guard lock(*mutex_);
  if (!engine_->uncommitted) return ok();
  VELLOX_TRY(guarded([&] { engine_->db.commit(); }));
  // The flag is cleared only after success, so a failed commit is attempted again by the next
  // call.
  engine_->uncommitted = false;
  return ok();
}

bool TextIndex::has_uncommitted_changes() const {
  const std::lock_guard lock(*mutex_);
  return engine_->uncommitted;
}

size_t TextIndex::document_count() const {
  const std::lock_guard lock(*mutex_);
  return engine_->db.get_doccount();
}

Result<std::vector<TextHit>> TextIndex::search(
    std::string_view query, size_t k, const std::function<bool(std::string_view)>& accept) const {
  const size_t first = query.find_first_not_of(kWhiteSpace);
  // A blank query returns no hits rather than an error.
  if (first == std::string_view::npos) return std::vector<TextHit>{};
  if (only_excluded_terms(query)) {
    return make_error(ErrorKind::InvalidArgument, "Invalid query: {}",
                      "the query excludes every term it names");
  }
  const std::lock_guard lock(*mutex_);
  Engine& e = *engine_;
  Xapian::Query parsed;
  // Parsing runs outside guarded() so that a syntax error is reported as InvalidArgument with the
  // parser's own message.
  try {
    parsed = e.parser.parse_query(std::string(query), Xapian::QueryParser::FLAG_PHRASE |
                                                          Xapian::QueryParser::FLAG_BOOLEAN |
                                                          Xapian::QueryParser::FLAG_LOVEHATE);
  } catch (const Xapian::QueryParserError& error) {
    return make_error(ErrorKind::InvalidArgument, "Invalid query: {}", error.get_msg());
  } catch (const Xapian::Error& error) {
    return fail(engine_error(error));
  }
  return guarded([&] {
    std::vector<TextHit> hits;
    // A query that parses to nothing matches nothing, so it returns an empty list without querying
    // the engine.
    if (parsed.empty()) return hits;
    Xapian::Enquire enquire(e.db);
    enquire.set_query(parsed);
    enquire.set_weighting_scheme(
        Xapian::BM25Weight(kBm25K1, kBm25K2, kBm25K3, kBm25B, kBm25MinNormLength));
    std::optional<AcceptIds> decider;
    if (accept) decider.emplace(accept);
    const Xapian::MSet mset = enquire.get_mset(0, static_cast<Xapian::doccount>(k), 0, nullptr,
                                               decider ? &*decider : nullptr);
    hits.reserve(mset.size());
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      // The BM25 weight is narrowed to float to match TextHit.
      hits.push_back({it.get_document().get_data(), static_cast<float>(it.get_weight())});
    }
    return hits;
  });
}

}  // namespace vellox
