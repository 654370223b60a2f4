#include <gtest/gtest.h>

#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

TEST(SparseStoreTest, ASparseOnlyRecordWaitsForTheDimension) {
  auto store = VectorStore::build_with_options({});
  ASSERT_TRUE(store);
  const SparseVector sparse = *SparseVector::from_pairs({{1, 1.0f}});
  const Status refused = store->set_sparse("a", sparse, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(store->len(), 0u);
  // Once a dense vector fixes the dimension, the placeholder has its length
  // and dense search never returns it.
  const std::vector<float> vector{1.0f, 2.0f};
  ASSERT_TRUE(store->set("b", vector, Json::object()));
  ASSERT_TRUE(store->set_sparse("a", sparse, std::nullopt));
  EXPECT_EQ(store->get("a")->first, (Vector{0.0f, 0.0f}));
  const auto hits = store->search(vector, 5, {});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().id, "b");
}

}  // namespace
}  // namespace vellox
