// Multi-vector documents in a store: every document keeps its own tokens
// through replacement, metadata updates, deletes, compaction, flushes, log
// replay and crashes; writes that would put tokens and records out of step
// are refused before anything is written.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/crash_rounds.h"
#include "testing/fault_fs.h"
#include "vellox/common/mem_fs.h"
#include "vellox/multivec/maxsim.h"
#include "vellox/storage/vell_file.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

constexpr const char* kPath = "/db/m";
constexpr size_t kTokenDim = 4;

MultiVectorConfig small_config() {
  MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 2;
  config.d_proj = std::nullopt;
  return config;
}

Result<VectorStore> open_at(FileSystem& fs) {
  VELLOX_ASSIGN_OR_RETURN(const VectorStoreOptions options,
                          multi_vector_store_options(kTokenDim, small_config()));
  return VectorStore::open_with_options(kPath, options, fs);
}

void drop(Result<VectorStore>& store) { store = fail(Error(ErrorKind::Internal, "dropped")); }

// A document of `count` tokens, distinct for every seed.
std::vector<float> document(int seed, size_t count = 3) {
  std::vector<float> values(count * kTokenDim);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<float>((seed * 7 + static_cast<int>(i) * 3) % 11) - 5.0f;
  }
  return values;
}

std::vector<std::span<const float>> rows(const std::vector<float>& values) {
  std::vector<std::span<const float>> out;
  for (size_t at = 0; at < values.size(); at += kTokenDim) {
    out.push_back(std::span(values).subspan(at, kTokenDim));
  }
  return out;
}

const std::vector<float>& query() {
  static const std::vector<float> q = {1, -2, 0.5f, 3, -1, 1, 2, 0};
  return q;
}

Status put(VectorStore& store, const std::string& id, int seed, Json metadata = Json::object()) {
  const std::vector<float> tokens = document(seed);
  VELLOX_TRY(store.set_multi_vector(id, rows(tokens), std::move(metadata)));
  return ok();
}

// What a reader can observe: each live document's metadata and its exact
// score for the query, which depends on which tokens its slot holds.
using Observed = std::map<std::string, std::pair<std::string, float>>;

Observed observe(const VectorStore& store) {
  Observed seen;
  if (store.is_empty()) return seen;
  auto hits = store.search_multi_vector(rows(query()), store.len(), {}, Rerank{});
  EXPECT_TRUE(hits) << hits.error().text();
  if (!hits) return seen;
  EXPECT_EQ(hits->size(), store.len()) << "every document has its tokens";
  for (const SearchResult& hit : *hits) {
    seen[hit.id] = {store.get(hit.id)->second.dump(), hit.distance};
  }
  return seen;
}

std::string describe(const Observed& seen) {
  std::string out;
  for (const auto& [id, value] : seen) {
    out += fmt::format("{}={}:{} ", id, value.first, value.second);
  }
  return out;
}

float own_score(int seed) {
  const std::vector<float> tokens = document(seed);
  return maxsim({query(), kTokenDim}, {tokens, kTokenDim});
}

class MultiVectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mem_.create_dirs("/db")); }
  MemFs mem_;
};

// Replacement, a metadata update (logged as the record again, so replay
// moves it to a new slot), a delete and a crash before any flush: after
// replay every document scores with its own tokens. Compaction and a flush
// keep that too.
TEST_F(MultiVectorStoreTest, DocumentsKeepTheirTokensThroughReplayCompactionAndReopen) {
  auto store = open_at(mem_);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store->is_multi_vector());
  ASSERT_TRUE(put(*store, "a", 1));
  ASSERT_TRUE(put(*store, "b", 2));
  ASSERT_TRUE(put(*store, "c", 3));
  ASSERT_TRUE(store->update("a", std::nullopt, Json{{"tag", "x"}}));
  ASSERT_TRUE(put(*store, "b", 4));
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"c"}));
  const std::map<std::string, std::pair<std::string, float>> expected = {
      {"a", {R"({"tag":"x"})", -own_score(1)}}, {"b", {"{}", -own_score(4)}}};
  EXPECT_EQ(observe(*store), expected) << describe(observe(*store));

  drop(store);
  mem_.crash(CrashMode::kProcessCrash);
  store = open_at(mem_);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->token_dimension(), kTokenDim);
  EXPECT_EQ(observe(*store), expected) << describe(observe(*store));

  ASSERT_TRUE(store->compact());
  ASSERT_TRUE(put(*store, "d", 5));
  ASSERT_TRUE(store->flush());
  drop(store);
  store = open_at(mem_);
  ASSERT_TRUE(store) << store.error().text();
  auto after = expected;
  after["d"] = {"{}", -own_score(5)};
  EXPECT_EQ(observe(*store), after) << describe(observe(*store));
}

// A document whose log entry fails to sync is taken back: the record it
// would have replaced is back, with its own tokens.
TEST_F(MultiVectorStoreTest, FailedSyncTakesTheDocumentBack) {
  FaultFs fs(mem_);
  auto store = open_at(fs);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(put(*store, "a", 1));
  ASSERT_TRUE(put(*store, "b", 2));
  const Observed before = observe(*store);
  fs.fail_nth(FsOp::kSync, 1);
  EXPECT_FALSE(put(*store, "a", 9));
  EXPECT_EQ(observe(*store), before) << describe(observe(*store));
}

// Stopped after any file operation of a workload of documents, metadata
// updates, deletes, checkpoints (every third entry) and a compacting flush,
// a reopen reads a state the workload acknowledged (or the one in flight).
TEST_F(MultiVectorStoreTest, CrashAfterEveryFileOperationKeepsAnAcknowledgedState) {
  const auto ok_of = [](auto result) { return result.has_value(); };
  const std::vector<StoreStep> steps = {
      [&](VectorStore& s) { return ok_of(put(s, "a", 1)); },
      [&](VectorStore& s) { return ok_of(put(s, "b", 2, Json{{"n", 2}})); },
      [&](VectorStore& s) { return ok_of(s.update("a", std::nullopt, Json{{"n", 1}})); },
      [&](VectorStore& s) { return ok_of(put(s, "c", 3)); },
      [&](VectorStore& s) { return ok_of(s.delete_batch(std::vector<std::string>{"b"})); },
      [&](VectorStore& s) { return ok_of(put(s, "a", 4)); },
      [&](VectorStore& s) { return ok_of(s.flush()); },
      [&](VectorStore& s) { return ok_of(put(s, "d", 5)); },
  };
  expect_acknowledged_state_after_every_crash(open_at, steps, observe, describe,
                                              /*checkpoint_threshold=*/3);
}

// Damaged or missing token data fails the open with a clear error instead
// of leaving documents to score with other documents' tokens or none.
TEST_F(MultiVectorStoreTest, DamagedTokenDataFailsTheOpen) {
  using Damage = std::function<void(VellManifest&, ByteBuffer&)>;
  const std::vector<std::pair<Damage, std::string>> damages = {
      {[](VellManifest& m, ByteBuffer&) { m.multivec_offsets->pop_back(); },
       "Offset bytes not aligned"},
      {[](VellManifest& m, ByteBuffer&) { m.multivec_offsets->resize(6); },
       "cover 1 slots, the records 2"},
      {[](VellManifest&, ByteBuffer& tokens) { tokens.resize(tokens.size() - 4 * kTokenDim); },
       "Failed to load the multi-vector tokens"},
      {[](VellManifest& m, ByteBuffer&) { m.multivec_offsets.reset(); },
       "token offsets are missing"},
  };
  for (const auto& [damage, message] : damages) {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    {
      auto store = open_at(mem);
      ASSERT_TRUE(put(*store, "a", 1));
      ASSERT_TRUE(put(*store, "b", 2));
      ASSERT_TRUE(store->flush());
    }
    {
      auto vell = VellFile::open(mem, "/db/m.vell");
      ASSERT_TRUE(vell) << vell.error().text();
      VellContents contents;
      contents.manifest = vell->manifest();
      contents.live_count = 2;
      auto tokens = vell->read_segment(*vell->find_segment(SegmentType::MultiVectors));
      ASSERT_TRUE(tokens);
      damage(contents.manifest, *tokens);
      contents.multivec_bytes = *tokens;
      ASSERT_TRUE(vell->rewrite(contents));
    }
    auto reopened = open_at(mem);
    ASSERT_FALSE(reopened) << message;
    EXPECT_EQ(reopened.error().kind(), ErrorKind::Corruption) << reopened.error().text();
    EXPECT_NE(reopened.error().text().find(message), std::string::npos) << reopened.error().text();
  }
}

// Writes that would store a record without its tokens are refused, and
// token sets go only to a multi-vector store.
TEST(MultiVectorStore, SingleVectorWritesAreRefused) {
  auto store = VectorStore::multi_vector_with(kTokenDim, small_config());
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(put(*store, "a", 1));
  const std::vector<float> fde(store->dimensions(), 0.5f);
  const std::vector<std::function<bool(VectorStore&)>> writes = {
      [&](VectorStore& s) { return s.set("x", fde, {}).has_value(); },
      [&](VectorStore& s) { return s.set_batch({BatchItem{"x", fde, {}, {}}}).has_value(); },
      [&](VectorStore& s) { return s.update("a", std::span<const float>(fde), {}).has_value(); },
      [&](VectorStore& s) {
        return s.update_with_text("a", std::nullopt, std::nullopt, "words").has_value();
      },
  };
  const Observed before = observe(*store);
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_FALSE(writes[i](*store)) << "write " << i;
    EXPECT_EQ(observe(*store), before) << "write " << i;
  }

  VectorStoreOptions options;
  options.dimensions = kTokenDim;
  auto single = VectorStore::build_with_options(options);
  const std::vector<float> tokens = document(1);
  EXPECT_FALSE(single->set_multi_vector("a", rows(tokens), {}));
  EXPECT_FALSE(single->search_multi_vector(rows(tokens), 1, {}, Rerank{}));
}

}  // namespace
}  // namespace vellox
