/*
 * Checks the text index: exact and case-sensitive ids, replacement on re-indexing, BM25 ranking
 * with an id filter, rejection of malformed queries, and how commits, the writer lock and closing
 * make changes durable.
 */
#include "vellox/text/text_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vellox {
namespace {

// Records a test failure if the search failed, then returns the hit ids in ranked order.
std::vector<std::string> ids(const Result<std::vector<TextHit>>& hits) {
  EXPECT_TRUE(hits) << hits.error().message();
  std::vector<std::string> out;
  for (const TextHit& hit : *hits) out.push_back(hit.id);
  return out;
}

// Removes any directory left by an earlier run, so each test opens an empty index.
std::string fresh_dir(const std::string& name) {
  const auto dir = std::filesystem::path(testing::TempDir()) / ("vellox_text_" + name);
  std::filesystem::remove_all(dir);
  return dir.string();
}

TEST(TextIndex, UpsertDeleteAndExactIds) {
  auto index = TextIndex::open_in_memory();
  ASSERT_TRUE(index);
  // Ids are matched exactly, long ones (beyond the engine's term limit)
  // included: two that share a long prefix stay apart.
  const std::string long_a = std::string(300, 'x') + "a";
  const std::string long_b = std::string(300, 'x') + "b";
  // "Doc" and "doc" are indexed as separate documents, so ids are case-sensitive.
  for (const std::string& id : {std::string("Doc"), std::string("doc"), long_a, long_b}) {
    ASSERT_TRUE(index->index_document(id, "shared words for " + id));
  }
  ASSERT_TRUE(index->index_document("doc", "replaced text"));
  ASSERT_TRUE(index->index_document(long_a, "replaced text"));
  // Re-indexing "doc" and long_a replaced their documents, so the count stays at 4.
  EXPECT_EQ(index->document_count(), 4u);
  auto replaced = ids(index->search("replaced", 10));
  std::sort(replaced.begin(), replaced.end());
  EXPECT_EQ(replaced, (std::vector<std::string>{"doc", long_a}));
  ASSERT_TRUE(index->delete_document(long_b));
  // Deleting an id that was never indexed still succeeds.
  ASSERT_TRUE(index->delete_document("never indexed"));
  // Only "Doc" still holds "shared": "doc" and long_a were replaced and long_b was deleted.
  EXPECT_EQ(ids(index->search("shared", 10)), std::vector<std::string>{"Doc"});
  // A query of whitespace alone returns no hits rather than an error.
  EXPECT_TRUE(ids(index->search(" \t\n", 10)).empty());
}

TEST(TextIndex, RanksByBm25AndKeepsOnlyAcceptedIds) {
  auto index = TextIndex::open_in_memory();
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->index_document("once", "apple and many other words in a long text"));
  ASSERT_TRUE(index->index_document("twice", "apple apple"));
  ASSERT_TRUE(index->index_document("none", "pear"));
  auto hits = index->search("apple", 10);
  ASSERT_TRUE(hits);
  // "twice" outranks "once", which has the term only once in a longer text.
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"twice", "once"}));
  EXPECT_GT((*hits)[0].score, (*hits)[1].score);
  const std::function<bool(std::string_view)> only_once = [](std::string_view id) {
    return id == "once";
  };
  // The filter drops "twice", so the single allowed result is "once".
  EXPECT_EQ(ids(index->search("apple", 1, only_once)), std::vector<std::string>{"once"});
}

TEST(TextIndex, MalformedQueriesAreInvalid) {
  auto index = TextIndex::open_in_memory();
  ASSERT_TRUE(index);
  // Each of these is refused, and its error message starts with "Invalid query: ".
  for (const char* query : {"-apple", "-apple -pear", "apple AND", "NOT apple", "a OR OR b"}) {
    auto hits = index->search(query, 3);
    ASSERT_FALSE(hits) << query;
    EXPECT_TRUE(hits.error().message().starts_with("Invalid query: ")) << hits.error().message();
  }
  // A negation paired with a positive term, a quoted phrase, a field prefix and a required term
  // all parse.
  for (const char* query : {"apple -pear", "\"-apple pie\"", "text:apple", "+apple pear"}) {
    EXPECT_TRUE(index->search(query, 3)) << query;
  }
}

TEST(TextIndex, CommitMakesChangesDurable) {
  const std::string dir = fresh_dir("commit");
  {
    auto index = TextIndex::open(dir);
    ASSERT_TRUE(index) << index.error().message();
    ASSERT_TRUE(index->index_document("kept", "committed words"));
    EXPECT_TRUE(index->has_uncommitted_changes());
    ASSERT_TRUE(index->commit());
    EXPECT_FALSE(index->has_uncommitted_changes());
    ASSERT_TRUE(index->index_document("late", "uncommitted words"));
    // Seen at once, before any commit.
    EXPECT_EQ(ids(index->search("uncommitted", 3)), std::vector<std::string>{"late"});
    // A second writer is refused while this one holds the index.
    auto second = TextIndex::open(dir);
    ASSERT_FALSE(second);
    // The first handle is still open in this scope, so the second open fails with Locked.
    EXPECT_EQ(second.error().kind(), ErrorKind::Locked);
  }
  // Closing the index commits what was pending.
  auto reopened = TextIndex::open(dir);
  ASSERT_TRUE(reopened);
  auto found = ids(reopened->search("words", 3));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"kept", "late"}));
}

}  // namespace
}  // namespace vellox
