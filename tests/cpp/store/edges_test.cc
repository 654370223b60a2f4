// A persistent store's edges: logged, replayed, flushed and checkpointed so
// that every acknowledged change survives a crash, and a failed write
// changes neither memory nor what a reopen reads.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/crash_rounds.h"
#include "testing/fault_fs.h"
#include "vellox/common/mem_fs.h"
#include "vellox/storage/vell_file.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

constexpr const char* kPath = "/db/g";

// Takes any FileSystem, so one helper serves the plain MemFs, the fault-injecting wrapper and the
// crash-round harness; two dimensions are enough because only records and edges are checked here.
Result<VectorStore> open_at(FileSystem& fs) {
  VectorStoreOptions options;
  options.dimensions = 2;
  return VectorStore::open_with_options(kPath, options, fs);
}

// The default type "cites" matters: remove_edge and get_edge name the type explicitly and must
// match it exactly.
Edge edge(std::string from, std::string to, std::string type = "cites", float weight = 1.0f) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::nullopt};
}

// What a reader can observe: live ids and every edge, sorted.
struct Observed {
  std::vector<std::string> ids;
  std::vector<std::string> edges;
  friend bool operator==(const Observed&, const Observed&) = default;
};

// Each edge becomes a string such as a>b:cites=3 followed by its metadata JSON, so a changed
// weight or metadata compares unequal; sorting both lists makes the result independent of the
// order the store returns ids and edges in.
Observed observe(const VectorStore& store) {
  Observed seen{store.ids(), {}};
  for (const Edge& e : store.edges().all_edges()) {
    seen.edges.push_back(fmt::format("{}>{}:{}={}{}", e.from_id, e.to_id, e.edge_type, e.weight,
                                     e.metadata ? e.metadata->dump() : ""));
  }
  std::sort(seen.ids.begin(), seen.ids.end());
  std::sort(seen.edges.begin(), seen.edges.end());
  return seen;
}

std::string describe(const Observed& seen) {
  return fmt::format("ids [{}] edges [{}]", fmt::join(seen.ids, " "), fmt::join(seen.edges, " "));
}

// Assigning an error destroys the held store, so the old instance is gone before the next open of
// the same path or a simulated crash of the file system.
void drop(Result<VectorStore>& store) { store = fail(Error(ErrorKind::Internal, "dropped")); }

class StoreEdgesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh MemFs, and the store's parent directory must exist before the first
  // open.
  void SetUp() override { ASSERT_TRUE(mem_.create_dirs("/db")); }
  MemFs mem_;
};

TEST_F(StoreEdgesTest, EdgesComeBackFromTheLogAndFromTheMainFile) {
  auto store = open_at(mem_);
  ASSERT_TRUE(store);
  Edge annotated = edge("a", "b", "cites", 0.25f);
  annotated.metadata = Json{{"page", 12}};
  // The annotated edge checks that weight and metadata survive; x>y exists only to be removed.
  ASSERT_TRUE(store->add_edges({annotated, edge("b", "c"), edge("x", "y", "other")}));
  ASSERT_TRUE(store->add_edge(edge("a", "b", "cites", 3.0f)));  // replaces the first
  // After this removal nodes x and y have no edges left, which the node count at the end of the
  // test relies on.
  ASSERT_TRUE(store->remove_edge("x", "y", "other"));
  const Observed logged = observe(*store);
  drop(store);
  // Power loss before any flush means this open can only rebuild the edges by replaying the log.
  mem_.crash(CrashMode::kPowerLoss);
  store = open_at(mem_);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(observe(*store), logged) << describe(observe(*store));

  // Flushing writes the edges into the main file and empties the log, so the reopen below reads
  // them from the main file instead.
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(store->wal_len(), 0u);
  drop(store);
  mem_.crash(CrashMode::kPowerLoss);
  store = open_at(mem_);
  ASSERT_TRUE(store);
  EXPECT_EQ(observe(*store), logged);
  // Lists emptied by a removal are not stored.
  EXPECT_EQ(store->edges().node_ids().size(), 3u);
}

TEST_F(StoreEdgesTest, StoreWithoutEdgesAnswersEmptyAndStoresNoGraph) {
  auto store = open_at(mem_);
  // An empty batch succeeds yet creates no edge store and logs nothing, as the next three checks
  // show.
  ASSERT_TRUE(store->add_edges({}));
  EXPECT_FALSE(store->has_edge_store());
  // Removing an edge that does not exist answers false rather than failing.
  EXPECT_EQ(store->remove_edge("a", "b", "t"), false);
  EXPECT_EQ(store->wal_len(), 0u);
  // Even with no edges stored, a node reaches itself.
  EXPECT_TRUE(store->edges().has_path("x", "x", EdgeDirection::Outgoing, 0, std::nullopt));
  ASSERT_TRUE(store->flush());
  drop(store);
  store = open_at(mem_);
  // A flush of a store without edges must not write an empty graph that a reopen would then load.
  EXPECT_FALSE(store->has_edge_store());
}

TEST_F(StoreEdgesTest, DamagedEdgeBytesFailTheOpenClearly) {
  // The result is discarded at once, leaving an empty store on disk whose main file can be
  // rewritten.
  ASSERT_TRUE(open_at(mem_));  // a new store, closed at once
  {
    auto vell = VellFile::open(mem_, std::string(kPath) + ".vell");
    ASSERT_TRUE(vell) << vell.error().text();
    VellContents contents;
    // The manifest carries these bytes as the edge store, and the open must reject them when it
    // tries to load it.
    contents.manifest.edge_store_bytes = std::vector<std::byte>{std::byte{5}, std::byte{1}};
    ASSERT_TRUE(vell->rewrite(contents));
  }
  auto store = open_at(mem_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), ErrorKind::Corruption);
  // Both the Corruption kind and the message prefix are checked, so the failure names the edge
  // store rather than some generic read error.
  EXPECT_TRUE(store.error().message().starts_with("Failed to deserialize EdgeStore: "))
      << store.error().message();
}

// A checkpoint of a full log cannot put edges into a records snapshot: it
// must not empty the log of edge changes the main file lacks.
TEST_F(StoreEdgesTest, LogCheckpointKeepsEdgeChanges) {
  auto store = open_at(mem_);
  // With a threshold of 4, the twenty sets below force repeated log checkpoints before the crash,
  // which the wal_len check confirms.
  store->set_wal_checkpoint_threshold(4);
  ASSERT_TRUE(store->set("r0", Vector{1, 0}, {}));
  // After this flush r0 is in the main file with no edges, so every edge change below exists only
  // in the log.
  ASSERT_TRUE(store->flush());
  ASSERT_TRUE(store->add_edge(edge("r0", "doc")));
  for (int i = 1; i < 10; ++i) {
    ASSERT_TRUE(store->set(fmt::format("r{}", i), Vector{float(i), 1}, {}));
  }
  ASSERT_TRUE(store->add_edge(edge("r3", "r4")));
  // The removal must survive the checkpoints too; a replay that lost it would bring r0>doc back.
  ASSERT_TRUE(store->remove_edge("r0", "doc", "cites"));
  ASSERT_TRUE(store->add_edge(edge("r5", "r0")));
  for (int i = 10; i < 20; ++i) {
    ASSERT_TRUE(store->set(fmt::format("r{}", i), Vector{float(i), 2}, {}));
  }
  // Checkpoints have trimmed the log below the threshold, so the edge changes can only come back
  // if those checkpoints kept them.
  EXPECT_LT(store->wal_len(), 4u);
  const Observed before = observe(*store);
  drop(store);
  mem_.crash(CrashMode::kPowerLoss);
  store = open_at(mem_);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(observe(*store), before) << describe(observe(*store));
}

TEST_F(StoreEdgesTest, DeletingARecordRemovesItsEdgesDurably) {
  auto store = open_at(mem_);
  ASSERT_TRUE(store->set("a", Vector{1, 0}, {}));
  ASSERT_TRUE(store->set("b", Vector{0, 1}, {}));
  // Four of these edges touch a (a>b, b>a, a>a, q>a) and must go with it; b>z touches only b and
  // stays.
  ASSERT_TRUE(store->add_edges(
      {edge("a", "b"), edge("b", "a"), edge("a", "a"), edge("b", "z"), edge("q", "a")}));
  ASSERT_TRUE(store->flush());
  const uint64_t log_before = store->wal_len();
  // The count covers only records actually deleted, so the id that names no record adds nothing:
  // 1.
  ASSERT_EQ(store->delete_batch(std::vector<std::string>{"a", "not-a-record"}), size_t{1});
  // Four edge removals and the record's own.
  EXPECT_EQ(store->wal_len() - log_before, 5u);
  // Only b>z is left.
  EXPECT_EQ(store->edges().edge_count(), 1u);
  const Observed after = observe(*store);
  drop(store);
  mem_.crash(CrashMode::kPowerLoss);
  store = open_at(mem_);
  EXPECT_EQ(observe(*store), after) << describe(observe(*store));
}

TEST_F(StoreEdgesTest, CompactionKeepsEdgesBetweenNonRecords) {
  auto store = open_at(mem_);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store->set(fmt::format("r{}", i), Vector{float(i), 0}, {}));
  }
  ASSERT_TRUE(store->add_edges({edge("r9", "external"), edge("topic", "r8"), edge("r1", "r9")}));
  // Deleting r1 drops r1>r9, while r9>external and topic>r8 stay even though external and topic
  // were never records.
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5"}));
  // Compaction rewrites the records; it must not drop edges whose endpoints are not records.
  ASSERT_TRUE(store->compact());
  ASSERT_TRUE(store->flush());
  drop(store);
  store = open_at(mem_);
  EXPECT_TRUE(store->edges().get_edge("r9", "external", "cites"));
  EXPECT_TRUE(store->edges().get_edge("topic", "r8", "cites"));
  EXPECT_EQ(store->edges().edge_count(), 2u);
}

// A write whose log append or sync fails adds or removes nothing in memory;
// a failed append leaves nothing in the log either.
TEST_F(StoreEdgesTest, FailedLogWriteChangesNothing) {
  for (const FsOp op : {FsOp::kWrite, FsOp::kSync}) {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    // Faults go through this wrapper only, so the final reopen through mem reads the files without
    // injected failures.
    FaultFs fs(mem);
    auto store = open_at(fs);
    ASSERT_TRUE(store->add_edge(edge("a", "b")));
    const Observed before = observe(*store);
    const std::vector<std::function<Status(VectorStore&)>> writes = {
        [](VectorStore& s) { return s.add_edge(edge("c", "d")); },
        [](VectorStore& s) -> Status {
          VELLOX_TRY(s.add_edges({edge("c", "d"), edge("e", "f")}));
          return ok();
        },
        [](VectorStore& s) -> Status {
          VELLOX_TRY(s.remove_edge("a", "b", "cites"));
          return ok();
        },
    };
    for (size_t i = 0; i < writes.size(); ++i) {
      // Arms a single failure for the next operation of this kind, so the write under test is the
      // one that fails.
      fs.fail_nth(op, 1);
      EXPECT_FALSE(writes[i](*store)) << static_cast<int>(op) << " write " << i;
      EXPECT_EQ(observe(*store), before) << static_cast<int>(op) << " write " << i;
      // After a failed sync only the first write is tried; the store then refuses writes and must
      // be reopened.
      if (op == FsOp::kSync) {
        // The log refuses every later write until the store is reopened.
        fs.clear_faults();
        EXPECT_FALSE(store->add_edge(edge("later", "x")));
        drop(store);
        store = open_at(fs);
        ASSERT_TRUE(store) << store.error().text();
        break;
      }
    }
    // A failed append must leave the log as it was, so replay after a crash reads the state from
    // before all three failed writes.
    if (op == FsOp::kWrite) {
      drop(store);
      mem.crash(CrashMode::kPowerLoss);
      store = open_at(mem);
      EXPECT_EQ(observe(*store), before);
    }
  }
}

// Stopped after any file operation of a workload of edge writes, record
// deletes, flushes and checkpoints, a reopen reads a state the workload
// acknowledged (or the one in flight).
TEST_F(StoreEdgesTest, CrashAfterEveryFileOperationKeepsAnAcknowledgedState) {
  // Turns any Status or Result into the bool each step must return, whether the call yields a
  // value or just success.
  const auto ok_of = [](auto result) { return result.has_value(); };
  const std::vector<StoreStep> steps = {
      [&](VectorStore& s) { return ok_of(s.set("a", Vector{1, 0}, {})); },
      [&](VectorStore& s) { return ok_of(s.set("b", Vector{0, 1}, {})); },
      [&](VectorStore& s) { return ok_of(s.add_edges({edge("a", "b"), edge("b", "x")})); },
      [&](VectorStore& s) { return ok_of(s.add_edge(edge("x", "a", "t", 2))); },
      [&](VectorStore& s) { return ok_of(s.flush()); },
      [&](VectorStore& s) { return ok_of(s.remove_edge("b", "x", "cites")); },
      [&](VectorStore& s) { return ok_of(s.set("c", Vector{1, 1}, {})); },
      [&](VectorStore& s) { return ok_of(s.add_edges({edge("c", "a"), edge("a", "c")})); },
      [&](VectorStore& s) { return ok_of(s.delete_batch(std::vector<std::string>{"a"})); },
      [&](VectorStore& s) { return ok_of(s.set("d", Vector{2, 2}, {})); },
      [&](VectorStore& s) { return ok_of(s.add_edge(edge("d", "c"))); },
  };
  // A threshold of 3 makes checkpoints happen inside the workload, so crashes land mid-checkpoint
  // as well as mid-write.
  expect_acknowledged_state_after_every_crash(open_at, steps, observe, describe,
                                              /*checkpoint_threshold=*/3);
}

}  // namespace
}  // namespace vellox
