// One flipped bit anywhere in the log of a store: opening it either reports
// the damage or gives back exactly the acknowledged state, never a mix of
// lost, skipped or resurrected writes.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/common/mem_fs.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

constexpr const char* kDir = "/db";
constexpr const char* kPath = "/db/x";
// The log sits beside the store path with a .wal suffix.
constexpr const char* kLogPath = "/db/x.wal";

using Files = std::map<std::string, std::vector<std::byte>>;
using State = std::map<std::string, std::pair<Vector, std::string>>;

Result<VectorStore> open_store(MemFs& fs) {
  VectorStoreOptions options;
  options.dimensions = 3;
  return VectorStore::open_with_options(kPath, options, fs);
}

State state_of(const VectorStore& store) {
  State state;
  for (const Record& r : store.items()) {
    state[r.id] = {r.vector, r.metadata ? r.metadata->dump() : "<none>"};
  }
  return state;
}

TEST(LogBitFlip, EveryFlippedBitIsReportedOrHarmless) {
  MemFs mem;
  ASSERT_TRUE(mem.create_dirs(kDir));
  State acknowledged;
  {
    auto store = open_store(mem);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set("a", Vector{1, 2, 3}, Json{{"k", 1}}));
    ASSERT_TRUE(store->set("b", Vector{0, 1, 0}, Json{{"k", 2}}));
    ASSERT_TRUE(store->set("c", Vector{4, 5, 6}, Json::object()));
    ASSERT_TRUE(store->update("a", std::nullopt, Json{{"k", 3}}));
    ASSERT_TRUE(store->set("b", Vector{7, 8, 9}, Json{{"k", 4}}));
    // zz is no record, so only a and c count.
    ASSERT_EQ(store->delete_batch(std::vector<std::string>{"a", "c", "zz"}).value(), 2u);
    ASSERT_TRUE(store->set("d", Vector{1, 1, 1}, Json{{"k", 5}}));
    acknowledged = state_of(*store);
  }
  Files files;
  const auto names = mem.list_dir(kDir);
  ASSERT_TRUE(names);
  for (const std::string& name : *names) {
    const std::string path = std::string(kDir) + "/" + name;
    // Snapshots every file whose size can be read, so each round restores the exact files left by
    // the writes.
    if (mem.file_size(path)) files[path] = mem.contents(path);
  }
  ASSERT_TRUE(files.contains(kLogPath));
  const std::vector<std::byte> log = files[kLogPath];
  // Every bit of the log is flipped once, each in a fresh file system built from the snapshot.
  for (size_t bit = 0; bit < log.size() * 8; ++bit) {
    SCOPED_TRACE(testing::Message() << "byte " << bit / 8 << " bit " << bit % 8);
    MemFs damaged;
    ASSERT_TRUE(damaged.create_dirs(kDir));
    for (const auto& [path, bytes] : files) damaged.set_contents(path, bytes);
    auto flipped = log;
    flipped[bit / 8] ^= static_cast<std::byte>(1u << (bit % 8));
    damaged.set_contents(kLogPath, flipped);
    auto store = open_store(damaged);
    if (store) {
      // An open that succeeds must match the acknowledged state exactly, with no write lost or
      // brought back.
      EXPECT_EQ(state_of(*store), acknowledged);
      continue;
    }
    EXPECT_EQ(store.error().kind(), ErrorKind::Corruption);
    EXPECT_NE(store.error().message().find("Write-ahead log /db/x.wal is damaged at offset"),
              std::string::npos)
        << store.error().message();
    // A refused open must leave the damaged log exactly as found, neither truncated nor repaired.
    EXPECT_EQ(damaged.contents(kLogPath), flipped);
  }
}

}  // namespace
}  // namespace vellox
