// The text index of a persistent store on the real file system: text is
// durable with its record, through checkpoints and crashes.
#include <gtest/gtest.h>

#include <filesystem>

#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

std::vector<std::string> text_ids(const VectorStore& store, std::string_view query) {
  auto hits = store.search_text(query, 10);
  EXPECT_TRUE(hits) << hits.error().message();
  std::vector<std::string> out;
  for (const TextSearchResult& hit : *hits) out.push_back(hit.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TextPersistence, LoggedTextReplaysAndCheckpointsCommitTheIndex) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "vellox_text_store";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "db").string();
  const std::vector<float> v{1, 2, 3};
  {
    auto store = VectorStore::open_with_options(path, VectorStoreOptions{}.with_dimensions(3));
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_FALSE(store->set_with_text("a", v, "alpha", Json::object()));
    ASSERT_TRUE(store->enable_text_search());
    ASSERT_TRUE(store->set_with_text("a", v, "alpha words", Json::object()));
    ASSERT_TRUE(store->set_with_text("b", v, "beta words", Json::object()));
    // A checkpoint empties the log: the index commits first.
    store->set_wal_checkpoint_threshold(1);
    ASSERT_TRUE(store->set_with_text("c", v, "gamma words", Json::object()));
    EXPECT_EQ(store->wal_len(), 0u);
    store->set_wal_checkpoint_threshold(1000);
    // Only in the log from here on: the store is dropped without a flush.
    ASSERT_TRUE(store->set_with_text("d", v, "delta words", Json::object()));
    const std::string deleted[] = {"b"};
    ASSERT_TRUE(store->delete_batch(deleted));
    EXPECT_EQ(text_ids(*store, "words"), (std::vector<std::string>{"a", "c", "d"}));
  }
  auto reopened = VectorStore::open_with_options(path, VectorStoreOptions{});
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_TRUE(reopened->has_text_search());
  EXPECT_EQ(text_ids(*reopened, "words"), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(text_ids(*reopened, "delta"), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace vellox
