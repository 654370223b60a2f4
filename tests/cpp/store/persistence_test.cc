// Persistent stores on the in-memory file system: reopening gives back
// exactly the acknowledged state, whatever crashed or failed in between.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fault_fs.h"
#include "testing/forwarding_fs.h"
#include "vellox/common/mem_fs.h"
#include "vellox/segments/segment_manifest.h"
#include "vellox/storage/record_limits.h"
#include "vellox/storage/records_snapshot.h"
#include "vellox/storage/vell_config.h"
#include "vellox/storage/vell_file.h"
#include "vellox/storage/vell_format.h"
#include "vellox/store/exact_search.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

constexpr const char* kPath = "/db/x";

// Everything a reader can observe of the records: id -> (vector, metadata).
using State = std::map<std::string, std::pair<Vector, std::string>>;

State state_of(const VectorStore& store) {
  State state;
  for (const Record& r : store.items()) {
    state[r.id] = {r.vector, r.metadata ? r.metadata->dump() : "<none>"};
  }
  return state;
}

std::string describe(const State& state) {
  std::string out;
  for (const auto& [id, value] : state) out += id + "=" + value.second + " ";
  return out;
}

VectorStoreOptions options3() {
  VectorStoreOptions o;
  o.dimensions = 3;
  return o;
}

Result<VectorStore> open_at(FileSystem& fs, const std::string& path = kPath,
                            VectorStoreOptions options = options3()) {
  return VectorStore::open_with_options(path, options, fs);
}

// Exact answers over every live record: comparable across a reopen even
// though a rebuilt graph may differ.
std::vector<std::pair<std::string, float>> all_neighbours(const VectorStore& store) {
  std::vector<std::pair<std::string, float>> out;
  if (store.len() == 0) return out;
  const Vector query = {0.5f, -1.0f, 2.0f};
  const auto hits = brute_force_search(store.records(), query, store.len() + 5, store.metric());
  for (const auto& hit : slots_to_search_results(store.records(), hits, store.metric())) {
    out.emplace_back(hit.id, hit.distance);
  }
  return out;
}

// The store's searches (graphs and all) answer with every live record at
// its exact distance: no graph node stands for another record.
void expect_search_agrees_with_records(const VectorStore& store, const std::string& context) {
  const Vector query = {0.5f, -1.0f, 2.0f};
  auto hits = store.search(query, store.len() + 5, {});
  ASSERT_TRUE(hits) << context;
  std::map<std::string, float> searched;
  for (const SearchResult& hit : *hits) searched[hit.id] = hit.distance;
  const auto exact = all_neighbours(store);
  ASSERT_EQ(searched.size(), exact.size()) << context;
  for (const auto& [id, distance] : exact) {
    ASSERT_TRUE(searched.contains(id)) << context << ": " << id;
    EXPECT_NEAR(searched[id], distance, 1e-4f) << context << ": " << id;
  }
}

class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mem_.create_dirs("/db")); }
  MemFs mem_;
};

// One workload, with the points where it is acknowledged. A batch is
// acknowledged only by the flush after it.
struct Step {
  const char* name;
  std::function<Status(VectorStore&)> run;
  bool acknowledges;
};

Status as_status(auto result) {
  if (!result) return fail(std::move(result).error());
  return ok();
}

std::vector<Step> workload() {
  auto set = [](std::string id, Vector v, Json m) {
    return [=](VectorStore& s) { return as_status(s.set(id, v, m)); };
  };
  auto del = [](std::vector<std::string> ids) {
    return [=](VectorStore& s) { return as_status(s.delete_batch(ids)); };
  };
  auto batch = [](std::vector<std::pair<std::string, Vector>> rows) {
    return [=](VectorStore& s) {
      std::vector<BatchItem> items;
      for (const auto& [id, v] : rows) items.push_back({id, v, Json{{"batch", true}}});
      return as_status(s.set_batch(std::move(items)));
    };
  };
  return {
      {"set a", set("a", {1, 2, 3}, Json{{"k", 1}}), true},
      {"set b", set("b", {0, 1, 0}, default_metadata()), true},
      {"update a metadata",
       [](VectorStore& s) { return s.update("a", std::nullopt, Json{{"k", 2}}); }, true},
      {"batch", batch({{"c", {1, 1, 1}}, {"d", {2, 2, 2}}, {"b", {3, 0, 3}}}), false},
      {"flush", [](VectorStore& s) { return s.flush(); }, true},
      {"set e", set("e", {5, 5, 5}, Json{{"tags", {"x", "y"}}}), true},
      {"delete c", del({"c"}), true},
      {"update e vector",
       [](VectorStore& s) {
         const Vector v = {6, 6, 6};
         return s.update("e", v, std::nullopt);
       },
       true},
      {"set f (checkpoint)", set("f", {7, 0, 7}, Json::object()), true},
      {"set g", set("g", {8, 1, 8}, Json{{"k", nullptr}}), true},
      {"delete a, g, zz", del({"a", "g", "zz"}), true},
      // More than a quarter of the slots are dead: this flush compacts.
      {"flush", [](VectorStore& s) { return s.flush(); }, true},
      {"set h", set("h", {9, 9, 9}, Json{{"k", 3}}), true},
      {"delete d", del({"d"}), true},
      // Renumbers in memory only: the logged writes after it run into a
      // checkpoint, which then rewrites every file.
      {"compact", [](VectorStore& s) { return as_status(s.compact()); }, true},
      {"set i", set("i", {1, 0, 0}, Json{{"k", 4}}), true},
      {"update b metadata (checkpoint)",
       [](VectorStore& s) { return s.update("b", std::nullopt, Json{{"k", 5}}); }, true},
      {"set j", set("j", {0, 0, 1}, default_metadata()), true},
      {"delete h", del({"h"}), true},
  };
}

constexpr uint64_t kWorkloadCheckpointThreshold = 4;

// States after each step of the workload, run without faults; states[0] is
// the empty store.
std::vector<State> workload_states() {
  MemFs mem;
  EXPECT_TRUE(mem.create_dirs("/db"));
  auto store = open_at(mem);
  EXPECT_TRUE(store);
  store->set_wal_checkpoint_threshold(kWorkloadCheckpointThreshold);
  std::vector<State> states = {state_of(*store)};
  for (const Step& step : workload()) {
    EXPECT_TRUE(step.run(*store)) << step.name;
    states.push_back(state_of(*store));
  }
  return states;
}

// Runs the workload on `fs` until a step fails. Returns the range of states
// the files may hold: from the last acknowledged step to the failed one.
std::pair<size_t, size_t> run_until_failure(FileSystem& fs) {
  auto store = open_at(fs);
  if (!store) return {0, 0};
  store->set_wal_checkpoint_threshold(kWorkloadCheckpointThreshold);
  const auto steps = workload();
  size_t acknowledged = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].run(*store)) return {acknowledged, i + 1};
    if (steps[i].acknowledges) acknowledged = i + 1;
  }
  return {acknowledged, steps.size()};
}

void expect_state_in_range(MemFs& mem, const std::vector<State>& states,
                           std::pair<size_t, size_t> range, const std::string& context) {
  auto reopened = open_at(mem);
  ASSERT_TRUE(reopened) << context << ": " << reopened.error().message();
  const State got = state_of(*reopened);
  bool matched = false;
  for (size_t i = range.first; i <= range.second && !matched; ++i) matched = got == states[i];
  EXPECT_TRUE(matched) << context << ": reopened " << describe(got) << "; expected a state "
                       << range.first << ".." << range.second << ", e.g. "
                       << describe(states[range.first]);
  expect_search_agrees_with_records(*reopened, context);
}

TEST_F(PersistenceTest, ReopenGivesBackRecordsMetadataSettingsAndAnswers) {
  enum class Ending { kFlushed, kLogOnly, kProcessCrash, kPowerLoss };
  for (Ending ending :
       {Ending::kFlushed, Ending::kLogOnly, Ending::kProcessCrash, Ending::kPowerLoss}) {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    VectorStoreOptions options = options3();
    options.metric = Metric::Cosine;
    options.m = 8;
    options.ef_construction = 40;
    auto store = open_at(mem, kPath, options);
    ASSERT_TRUE(store);
    for (const Step& step : workload()) ASSERT_TRUE(step.run(*store)) << step.name;
    // Enough records for the graph, so the answers before come from it.
    for (int i = 0; i < 150; ++i) {
      const Vector v = {float(i % 7), float(i % 11) - 5, float(i) / 10};
      ASSERT_TRUE(store->set(fmt::format("r{}", i), v, Json{{"i", i}}));
    }
    if (ending == Ending::kFlushed) {
      ASSERT_TRUE(store->flush());
    }
    const State before = state_of(*store);
    const auto answers = all_neighbours(*store);
    store = fail(Error(ErrorKind::Internal, "dropped"));
    if (ending == Ending::kProcessCrash) mem.crash(CrashMode::kProcessCrash);
    if (ending == Ending::kPowerLoss) mem.crash(CrashMode::kPowerLoss);

    auto reopened = open_at(mem, kPath, VectorStoreOptions{});
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(state_of(*reopened), before);
    EXPECT_EQ(reopened->metric(), Metric::Cosine);
    EXPECT_EQ(reopened->hnsw_m(), 8u);
    EXPECT_EQ(reopened->hnsw_ef_construction(), 40u);
    EXPECT_EQ(reopened->dimensions(), 3u);
    EXPECT_EQ(all_neighbours(*reopened), answers);
    // The graphs are rebuilt from the records and answer over all of them.
    EXPECT_TRUE(reopened->rebuild_index());
    const Vector query = {0.5f, -1.0f, 2.0f};
    EXPECT_EQ(reopened->search(query, reopened->len(), SearchOptions{.ef = 400})->size(),
              reopened->len());
  }
}

// Store search answers over every live record, through the graphs.
std::vector<std::pair<std::string, float>> graph_answers(const VectorStore& store) {
  std::vector<std::pair<std::string, float>> out;
  const Vector query = {0.5f, -1.0f, 2.0f};
  auto hits = store.search(query, store.len(), SearchOptions{.ef = 500});
  EXPECT_TRUE(hits);
  for (const auto& hit : *hits) out.emplace_back(hit.id, hit.distance);
  return out;
}

// Reopening maps the saved segments when they hold exactly the records of
// the flush that saved them, completed by the records written since
// (deleted and replaced records leave dead nodes, which are expected);
// anything else rebuilds. Either way every live record is found once.
TEST_F(PersistenceTest, ReopenUsesTheSavedSegmentsOnlyWhenTheyMatchTheRecords) {
  struct Case {
    const char* name;
    std::function<void(VectorStore&, MemFs&)> after_flush;
    size_t expected_delta;  // nodes inserted after the load; SIZE_MAX: rebuilt
  };
  const auto write = [](VectorStore& s, int from, int to) {
    for (int i = from; i < to; ++i) {
      const Vector v = {float(i % 7), float(i % 11) - 5, float(i) / 10};
      ASSERT_TRUE(s.set(fmt::format("r{}", i), v, Json{{"i", i}}));
    }
  };
  const std::string dir = std::string(kPath) + ".segments";
  const std::vector<Case> cases = {
      {"flushed", [](VectorStore&, MemFs&) {}, 0},
      {"deletes and replaces, flushed",
       [&](VectorStore& s, MemFs&) {
         const std::vector<std::string> gone = {"r1", "r2", "r3"};
         ASSERT_TRUE(s.delete_batch(gone));
         write(s, 10, 20);
         ASSERT_TRUE(s.update("r30", std::nullopt, Json{{"new", true}}));
         ASSERT_TRUE(s.flush());
       },
       0},
      {"logged writes after the flush",
       [&](VectorStore& s, MemFs&) {
         write(s, 200, 205);
         const std::vector<std::string> gone = {"r4"};
         ASSERT_TRUE(s.delete_batch(gone));
         ASSERT_TRUE(s.update("r5", std::nullopt, Json{{"new", true}}));
       },
       6},
      {"segment file damaged",
       [&](VectorStore&, MemFs& mem) { mem.set_contents(dir + "/segment_0.bin", {}); }, SIZE_MAX},
      // Reads and searches would serve the flipped bit as data.
      {"segment file bit flipped",
       [&](VectorStore&, MemFs& mem) {
         auto bytes = mem.contents(dir + "/segment_0.bin");
         bytes[bytes.size() / 2] ^= std::byte{0x08};
         mem.set_contents(dir + "/segment_0.bin", bytes);
       },
       SIZE_MAX},
      {"directory missing",
       [&](VectorStore&, MemFs& mem) {
         const auto names = mem.list_dir(dir);
         ASSERT_TRUE(names);
         for (const auto& name : *names) ASSERT_TRUE(mem.remove(dir + "/" + name));
       },
       SIZE_MAX},
      {"directory of another generation",
       [&](VectorStore& s, MemFs& mem) {
         const auto manifest = mem.contents(dir + "/manifest.json");
         write(s, 300, 310);
         ASSERT_TRUE(s.flush());
         mem.set_contents(dir + "/manifest.json", manifest);
       },
       SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    auto store = open_at(mem);
    ASSERT_TRUE(store);
    write(*store, 0, 150);
    ASSERT_TRUE(store->flush());
    c.after_flush(*store, mem);
    const auto answers = graph_answers(*store);
    store = fail(Error(ErrorKind::Internal, "dropped"));

    auto reopened = open_at(mem);
    ASSERT_TRUE(reopened) << reopened.error().message();
    const StoreInfo info = reopened->info();
    if (c.expected_delta == SIZE_MAX) {
      EXPECT_EQ(info.frozen_segment_count, 0u);
      EXPECT_EQ(info.mutable_segment_vectors, reopened->len());
    } else {
      EXPECT_GE(info.frozen_segment_count, 1u);
      EXPECT_EQ(info.mutable_segment_vectors, c.expected_delta);
    }
    EXPECT_EQ(graph_answers(*reopened), answers);
    // The next flush saves a directory the following open trusts.
    ASSERT_TRUE(reopened->flush());
    reopened = fail(Error(ErrorKind::Internal, "dropped"));
    auto again = open_at(mem);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->info().mutable_segment_vectors, 0u);
    EXPECT_EQ(graph_answers(*again), answers);
  }
}

// The graphs are derived data: a flush whose segment save fails (a full
// disk) still commits its records, and the reopen completes the last saved
// directory with them until a later flush saves the graphs again.
TEST_F(PersistenceTest, FlushCommitsTheRecordsWhenTheSegmentSaveFails) {
  FaultFs fs(mem_);
  auto store = open_at(fs);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store->set(fmt::format("r{}", i), Vector{float(i), 1, 2}, {}));
  }
  ASSERT_TRUE(store->flush());
  const std::vector<std::string> gone = {"r3"};
  ASSERT_TRUE(store->delete_batch(gone));
  std::vector<Vector> vectors;
  for (int i = 40; i < 60; ++i) vectors.push_back({float(i), 2, 1});
  std::vector<BatchItem> batch;
  for (int i = 40; i < 60; ++i) batch.push_back({fmt::format("r{}", i), vectors[i - 40], {}});
  ASSERT_TRUE(store->set_batch(std::move(batch)));
  const State committed = state_of(*store);
  const auto answers = graph_answers(*store);
  // The flush's first write is a segment file's.
  fs.fail_nth(FsOp::kWrite, 1, "No space left on device (injected)");
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(store->wal_len(), 0u);
  store = fail(Error(ErrorKind::Internal, "dropped"));
  mem_.crash(CrashMode::kPowerLoss);

  auto reopened = open_at(mem_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(state_of(*reopened), committed);
  EXPECT_GE(reopened->info().frozen_segment_count, 1u);
  EXPECT_EQ(reopened->info().mutable_segment_vectors, 20u);
  EXPECT_EQ(graph_answers(*reopened), answers);
  ASSERT_TRUE(reopened->flush());
  reopened = fail(Error(ErrorKind::Internal, "dropped"));
  auto again = open_at(mem_);
  EXPECT_EQ(again->info().mutable_segment_vectors, 0u);
  EXPECT_EQ(graph_answers(*again), answers);
}

// A flush stopped after any of its file operations, then a power loss: the
// segment files of the generation the main file records are all there
// (earlier ones go only once a newer one is recorded), so the reopen maps
// them unless the crash fell between the new manifest and the new main
// file; and whatever it loads answers as the records do.
TEST_F(PersistenceTest, CrashDuringAFlushKeepsTheRecordedSegmentFiles) {
  const std::string dir = std::string(kPath) + ".segments";
  std::vector<std::pair<std::string, float>> answers;
  const auto run = [&](FaultFs& fs, uint64_t stop_after) {
    auto store = open_at(fs);
    for (int i = 0; i < 60; ++i) {
      EXPECT_TRUE(store->set(fmt::format("r{}", i), Vector{float(i % 7), float(i), 1}, {}));
    }
    EXPECT_TRUE(store->flush());
    std::vector<Vector> vectors;
    for (int i = 60; i < 90; ++i) vectors.push_back({float(i % 5), float(i), 2});
    std::vector<BatchItem> batch;
    for (int i = 60; i < 90; ++i) batch.push_back({fmt::format("r{}", i), vectors[i - 60], {}});
    EXPECT_TRUE(store->set_batch(std::move(batch)));
    EXPECT_TRUE(store->flush());  // the batch is acknowledged by this flush
    EXPECT_TRUE(store->set("last", Vector{1, 2, 3}, {}));
    if (stop_after > 0) fs.stop_after(stop_after);
    const uint64_t before = fs.mutation_count();
    if (store->flush() && stop_after == 0) answers = graph_answers(*store);
    return fs.mutation_count() - before;
  };
  const auto recorded_generation = [](MemFs& mem) {
    auto vell = VellFile::open(mem, "/db/x.vell");
    EXPECT_TRUE(vell);
    return vell->get_config(kConfigSegmentsGeneration).value_or(0);
  };
  const auto manifest_of = [&](MemFs& mem) {
    const auto bytes = mem.contents(dir + "/manifest.json");
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return parse_manifest(Json::parse(text));
  };
  MemFs counting_mem;
  ASSERT_TRUE(counting_mem.create_dirs("/db"));
  FaultFs counting(counting_mem);
  const uint64_t total = run(counting, 0);
  ASSERT_EQ(answers.size(), 91u);
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    FaultFs fs(mem);
    run(fs, n);
    mem.crash(CrashMode::kPowerLoss);
    const uint64_t recorded = recorded_generation(mem);
    const SegmentManifest manifest = manifest_of(mem);
    if (manifest.generation == recorded) {
      for (const uint64_t id : manifest.segment_ids) {
        EXPECT_TRUE(*mem.exists(dir + "/" + segment_file_name(id))) << id;
      }
    }
    auto reopened = open_at(mem);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(reopened->len(), 91u);
    const bool rebuilt = reopened->info().frozen_segment_count == 0;
    EXPECT_EQ(rebuilt, manifest.generation != recorded);
    EXPECT_EQ(graph_answers(*reopened), answers);
  }
}

// Files a committed state needs, lost by a careless copy, restore or
// cleanup: the open refuses and names them, instead of opening a store
// without the records they held (and emptying the log at the next flush).
TEST_F(PersistenceTest, OpenRefusesWhenFilesTheStateNeedsAreMissing) {
  struct Case {
    const char* name;
    std::function<void(MemFs&)> lose;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"main file deleted", [](MemFs& mem) { ASSERT_TRUE(mem.remove("/db/x.vell")); },
       "The main file /db/x.vell is missing or empty, but data is still held by /db/x.wal, "
       "/db/x.vecs, /db/x.records: restore the main file, or remove those files to start a new "
       "database"},
      {"main file emptied, log kept",
       [](MemFs& mem) {
         mem.set_contents("/db/x.vell", {});
         ASSERT_TRUE(mem.remove("/db/x.vecs"));
         ASSERT_TRUE(mem.remove("/db/x.records"));
       },
       "The main file /db/x.vell is missing or empty, but data is still held by /db/x.wal: "
       "restore the main file, or remove those files to start a new database"},
      {"records snapshot deleted", [](MemFs& mem) { ASSERT_TRUE(mem.remove("/db/x.records")); },
       "The log /db/x.wal starts at entry 20, but the committed state needs the entries from 8: "
       "the records snapshot /db/x.records that holds them is missing or out of date"},
      {"vectors file deleted", [](MemFs& mem) { ASSERT_TRUE(mem.remove("/db/x.vecs")); },
       "Vectors file /db/x.vecs is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    {
      auto store = open_at(mem);
      store->set_wal_checkpoint_threshold(6);
      for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(store->set(fmt::format("f{}", i), Vector{1, float(i), 3}, {}));
      }
      ASSERT_TRUE(store->flush());
      // Twelve writes: two checkpoints into the records snapshot.
      for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(store->set(fmt::format("s{}", i), Vector{2, float(i), 1}, {}));
      }
      ASSERT_TRUE(store->set("logged", Vector{3, 3, 3}, {}));
    }
    c.lose(mem);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto store = open_at(mem);
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().kind(), ErrorKind::Corruption);
      EXPECT_EQ(store.error().message(), c.message);
    }
  }
}

// A record written without metadata holds an empty object; after a reopen
// from the log or the main file it must hold the same, not "no metadata".
TEST_F(PersistenceTest, RecordsWithoutMetadataComeBackAsTheyWere) {
  auto store = open_at(mem_);
  ASSERT_TRUE(store->set("plain", Vector{1, 2, 3}, default_metadata()));
  ASSERT_TRUE(store->set("null", Vector{1, 2, 3}, Json(nullptr)));
  const State before = state_of(*store);
  store = fail(Error(ErrorKind::Internal, "dropped"));
  EXPECT_EQ(state_of(*open_at(mem_)), before);
  ASSERT_TRUE(open_at(mem_)->flush());
  EXPECT_EQ(state_of(*open_at(mem_)), before);
}

// The stored index is used only when it describes the records the open
// restored; either way the filter answers are those before the reopen.
// Which index an open used shows in field x's kind: a number was indexed
// first, but in slot order a string comes first, so a rebuild makes x a
// keyword field.
TEST_F(PersistenceTest, MetadataIndexIsRestoredOnlyWhenItDescribesTheRecords) {
  using namespace filter;
  const std::vector<MetadataFilter> filters = {
      Eq{"x", Json(5)},   Eq{"x", Json(5.0)}, Eq{"x", Json("s")}, Gte{"x", 5.0},
      Lt{"y", 2.0},       Eq{"y", Json(1)},   Eq{"y", Json(1.0)}, Eq{"b", Json(true)},
      In{"x", {Json(6)}}, Ne{"y", Json(1)},
  };
  enum class Ending { kFlushed, kSetAfterFlush, kDeleteAfterFlush, kNeverFlushed };
  for (Ending ending : {Ending::kFlushed, Ending::kSetAfterFlush, Ending::kDeleteAfterFlush,
                        Ending::kNeverFlushed}) {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    auto store = open_at(mem);
    ASSERT_TRUE(store->set("a", Vector{1, 0, 0}, Json{{"x", 5}, {"y", 1}}));
    ASSERT_TRUE(store->set("b", Vector{0, 1, 0}, Json{{"x", "s"}, {"y", 1.0}, {"b", true}}));
    ASSERT_TRUE(store->set("a", Vector{1, 0, 0}, Json{{"x", 6}, {"y", 1.5}}));
    ASSERT_TRUE(store->set("c", Vector{0, 0, 1}, Json{{"x", 5.0}, {"y", uint64_t{1} << 60}}));
    if (ending != Ending::kNeverFlushed) {
      ASSERT_TRUE(store->flush());
    }
    if (ending == Ending::kSetAfterFlush) {
      ASSERT_TRUE(store->set("d", Vector{1, 1, 0}, Json{{"x", 5}, {"b", true}}));
    }
    if (ending == Ending::kDeleteAfterFlush) {
      ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"c"}));
    }
    std::vector<size_t> before;
    for (const auto& f : filters) before.push_back(store->count_by_filter(f));
    store = fail(Error(ErrorKind::Internal, "dropped"));

    auto reopened = open_at(mem);
    ASSERT_TRUE(reopened) << reopened.error().message();
    const bool restored = ending == Ending::kFlushed;
    EXPECT_EQ(reopened->metadata_index().get("x")->index(), restored ? 2u : 0u)
        << static_cast<int>(ending);
    for (size_t i = 0; i < filters.size(); ++i) {
      EXPECT_EQ(reopened->count_by_filter(filters[i]), before[i])
          << "filter " << i << ", ending " << static_cast<int>(ending);
    }
    // A restored index keeps following the records.
    ASSERT_TRUE(reopened->set("b", Vector{0, 1, 0}, Json{{"x", 5}}));
    EXPECT_EQ(reopened->count_by_filter(Eq{"x", Json("s")}), 0u);
    EXPECT_EQ(reopened->count_by_filter(Eq{"x", Json(5)}), before[0] + 1);
  }
}

TEST_F(PersistenceTest, NewStoreSettingsAreDurableBeforeTheFirstFlush) {
  VectorStoreOptions options;
  options.dimensions = 5;
  options.metric = Metric::InnerProduct;
  options.m = 32;
  options.quantization = true;
  ASSERT_TRUE(open_at(mem_, kPath, options));
  mem_.crash(CrashMode::kPowerLoss);
  auto reopened = open_at(mem_, kPath, VectorStoreOptions{});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->metric(), Metric::InnerProduct);
  EXPECT_EQ(reopened->hnsw_m(), 32u);
  EXPECT_EQ(reopened->dimensions(), 5u);
  EXPECT_TRUE(reopened->info().quantization);
  // Options given to an existing store do not change its settings.
  reopened = fail(Error(ErrorKind::Internal, "dropped"));
  options.metric = Metric::L2;
  options.m = 4;
  EXPECT_EQ(open_at(mem_, kPath, options)->hnsw_m(), 32u);
}

TEST_F(PersistenceTest, FullLogCheckpointsThroughTheRecordsSnapshot) {
  auto store = open_at(mem_);
  store->set_wal_checkpoint_threshold(5);
  ASSERT_TRUE(store->set("first", Vector{1, 1, 1}, Json{{"n", 0}}));
  ASSERT_TRUE(store->flush());
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(store->set(fmt::format("k{}", i % 8), Vector{float(i), 0, 1}, Json{{"n", i}}));
  }
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"first"}));
  EXPECT_TRUE(mem_.exists("/db/x.records").value());
  EXPECT_LT(store->wal_len(), 5u);
  const State before = state_of(*store);
  store = fail(Error(ErrorKind::Internal, "dropped"));
  mem_.crash(CrashMode::kPowerLoss);
  store = open_at(mem_);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(state_of(*store), before);
  // After a flush the snapshot is redundant and goes away.
  ASSERT_TRUE(store->flush());
  EXPECT_FALSE(mem_.exists("/db/x.records").value());
  store = fail(Error(ErrorKind::Internal, "dropped"));
  EXPECT_EQ(state_of(*open_at(mem_)), before);
}

// A snapshot taken before the last main file rewrite must lose even when
// it is the newer file by modification time.
TEST_F(PersistenceTest, StaleRecordsSnapshotIsIgnoredByGeneration) {
  auto store = open_at(mem_);
  store->set_wal_checkpoint_threshold(3);
  ASSERT_TRUE(store->set("flushed", Vector{1, 1, 1}, {}));
  ASSERT_TRUE(store->flush());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->set(fmt::format("s{}", i), Vector{1, 2, 3}, {}));
  const auto stale = mem_.contents("/db/x.records");
  ASSERT_FALSE(stale.empty());
  ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"s0"}));
  ASSERT_TRUE(store->set("later", Vector{3, 2, 1}, {}));
  ASSERT_TRUE(store->flush());
  const State before = state_of(*store);
  store = fail(Error(ErrorKind::Internal, "dropped"));
  // Set aside by its trailer: damage anywhere before it does not matter.
  auto damaged = stale;
  damaged[damaged.size() / 2] ^= std::byte{0x20};
  for (const auto& bytes : {stale, damaged}) {
    mem_.set_contents("/db/x.records", bytes);
    auto reopened = open_at(mem_);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(state_of(*reopened), before);
  }
}

TEST_F(PersistenceTest, SnapshotListingAnIdTwiceKeepsOnlyTheLaterSlot) {
  auto store = open_at(mem_);
  store->set_wal_checkpoint_threshold(3);
  ASSERT_TRUE(store->set("a", Vector{1, 0, 0}, {}));  // slot 0
  ASSERT_TRUE(store->flush());
  ASSERT_TRUE(store->set("b", Vector{0, 1, 0}, {}));
  ASSERT_TRUE(store->set("c", Vector{1, 1, 0}, {}));
  ASSERT_TRUE(store->set("a", Vector{0, 0, 1}, {}));  // slot 3; checkpoints
  store = fail(Error(ErrorKind::Internal, "dropped"));
  auto snapshot = load_records_snapshot(mem_, "/db/x.records");
  ASSERT_TRUE(snapshot);
  snapshot->id_to_slot.insert(snapshot->id_to_slot.begin(), {"a", 0});
  snapshot->deleted.remove(0);
  ASSERT_TRUE(write_records_snapshot(mem_, "/db/x.records", *snapshot));

  store = open_at(mem_);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->len(), 3u);
  EXPECT_EQ(store->get("a")->first, (Vector{0, 0, 1}));
  ASSERT_EQ(store->delete_batch(std::vector<std::string>{"a"}).value(), 1u);
  ASSERT_TRUE(store->flush());
  store = fail(Error(ErrorKind::Internal, "dropped"));
  EXPECT_FALSE(open_at(mem_)->contains("a"));
}

TEST_F(PersistenceTest, BothSpellingsOfAPathReachTheSameDatabase) {
  ASSERT_TRUE(open_at(mem_, "/db/x")->set("one", Vector{1, 2, 3}, {}));
  {
    auto other = open_at(mem_, "/db/x.vell");
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_TRUE(other->contains("one"));
    ASSERT_TRUE(other->set("two", Vector{1, 2, 3}, {}));
  }
  EXPECT_FALSE(mem_.exists("/db/x.vell.wal").value());
  EXPECT_EQ(open_at(mem_, "/db/x")->len(), 2u);

  mem_.set_contents("/db/x.vell.wal", {});
  auto both = open_at(mem_, "/db/x.vell");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "Database files exist under both /db/x.vell and /db/x");
}

TEST_F(PersistenceTest, OneOwnerAtATime) {
  auto first = open_at(mem_);
  ASSERT_TRUE(first);
  auto second = open_at(mem_, "/db/x.vell");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Locked);
  EXPECT_EQ(second.error().message(), kVellLocked);
  first = fail(Error(ErrorKind::Internal, "dropped"));
  EXPECT_TRUE(open_at(mem_));
}

// A write the log reader would refuse is refused before anything changes.
TEST_F(PersistenceTest, WritesTheLogCannotHoldAreRefusedUpFront) {
  auto store = open_at(mem_);
  const std::string long_id(65537, 'x');
  auto refused = store->set(long_id, Vector{1, 2, 3}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ID length 65537 exceeds maximum 65536");
  EXPECT_EQ(store->len(), 0u);
  ASSERT_TRUE(store->set("ok", Vector{1, 2, 3}, {}));
  store = fail(Error(ErrorKind::Internal, "dropped"));
  EXPECT_EQ(open_at(mem_)->len(), 1u);
}

// A batch with one bad item writes nothing: neither the updates nor the
// inserts before it, in a store's first batch or a later one, so no flush or
// checkpoint can make a part of it durable (or write what a reader refuses).
TEST_F(PersistenceTest, RefusedBatchWritesNothing) {
  const Vector good = {1, 2, 3};
  const Vector short_vector = {1, 2};
  const Vector not_finite = {1, std::numeric_limits<float>::quiet_NaN(), 3};
  const Json too_long = Json{{"k", std::string(kMaxMetadataLength, 'm')}};
  const Json not_utf8 = Json{{"k", std::string("\xFF")}};
  struct Case {
    const char* name;
    BatchItem bad;
    ErrorKind kind;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"dimension",
       {"bad", short_vector, {}},
       ErrorKind::Dimension,
       "Vector 2 dimension mismatch: expected 3, got 2"},
      {"not finite",
       {"bad", not_finite, {}},
       ErrorKind::InvalidArgument,
       "Vector contains invalid values (NaN or Infinity)"},
      {"id length",
       {std::string(kMaxIdLength + 1, 'x'), good, {}},
       ErrorKind::InvalidArgument,
       "ID length 65537 exceeds maximum 65536"},
      {"id not UTF-8",
       {"\xC3", good, {}},
       ErrorKind::InvalidArgument,
       "stream did not contain valid UTF-8"},
      {"metadata length",
       {"bad", good, too_long},
       ErrorKind::InvalidArgument,
       "Metadata length 16777224 exceeds maximum 16777216"},
      {"metadata not UTF-8",
       {"bad", good, not_utf8},
       ErrorKind::InvalidArgument,
       "Metadata cannot be serialized"},
  };
  for (const bool first_batch : {true, false}) {
    for (const Case& c : cases) {
      const std::string context = fmt::format("{} (first batch: {})", c.name, first_batch);
      MemFs mem;
      ASSERT_TRUE(mem.create_dirs("/db"));
      auto store = open_at(mem);
      store->set_wal_checkpoint_threshold(1);
      if (!first_batch) {
        ASSERT_TRUE(store->set("a", Vector{1, 1, 1}, Json{{"v", 1}}));
        ASSERT_TRUE(store->flush());
      }
      const State before = state_of(*store);
      std::vector<BatchItem> items = {{"a", good, Json{{"v", 2}}}, {"new", good, {}}, c.bad};
      auto refused = store->set_batch(std::move(items));
      ASSERT_FALSE(refused) << context;
      EXPECT_EQ(refused.error().kind(), c.kind) << context;
      EXPECT_NE(refused.error().message().find(c.message_part), std::string::npos)
          << context << ": " << refused.error().message();
      EXPECT_EQ(state_of(*store), before) << context;
      EXPECT_EQ(store->count_by_filter(filter::Eq{"v", Json(2)}), 0u) << context;
      // A logged write checkpoints, then a flush rewrites the main file.
      ASSERT_TRUE(store->set("later", good, {})) << context;
      ASSERT_TRUE(store->flush()) << context;
      const State after = state_of(*store);
      store = fail(Error(ErrorKind::Internal, "dropped"));
      auto reopened = open_at(mem);
      ASSERT_TRUE(reopened) << context << ": " << reopened.error().message();
      EXPECT_EQ(state_of(*reopened), after) << context;
    }
  }
}

// Records at every limit pass through each file that keeps records and
// come back: the log (replayed at open), the records snapshot (written by
// the checkpoint of a full log) and the main file (written by a flush).
TEST_F(PersistenceTest, RecordsAtTheLimitsComeBackFromEveryFile) {
  const std::string longest_id(kMaxIdLength, 'i');
  const Json longest_metadata = Json{{"k", std::string(kMaxMetadataLength - 8, 'm')}};
  ASSERT_EQ(longest_metadata.dump().size(), kMaxMetadataLength);
  enum class Via { kLog, kRecordsSnapshot, kMainFile };
  for (const Via via : {Via::kLog, Via::kRecordsSnapshot, Via::kMainFile}) {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    auto store = open_at(mem);
    ASSERT_TRUE(store->set("first", Vector{1, 1, 1}, {}));
    ASSERT_TRUE(store->flush());
    if (via == Via::kLog) {
      ASSERT_TRUE(store->set(longest_id, Vector{1, 2, 3}, longest_metadata));
    } else {
      const Vector vector = {1, 2, 3};  // batch items only view their vectors
      std::vector<BatchItem> items;
      items.push_back({longest_id, vector, longest_metadata});
      ASSERT_TRUE(store->set_batch(std::move(items)));
    }
    if (via == Via::kRecordsSnapshot) {
      store->set_wal_checkpoint_threshold(1);
      ASSERT_TRUE(store->set("tick", Vector{0, 0, 1}, {}));
      ASSERT_TRUE(mem.exists("/db/x.records").value());
      ASSERT_EQ(store->wal_len(), 0u);
    }
    if (via == Via::kMainFile) {
      ASSERT_TRUE(store->flush());
    }
    const State before = state_of(*store);
    store = fail(Error(ErrorKind::Internal, "dropped"));
    mem.crash(CrashMode::kPowerLoss);
    auto reopened = open_at(mem);
    ASSERT_TRUE(reopened) << static_cast<int>(via) << ": " << reopened.error().message();
    EXPECT_EQ(state_of(*reopened), before) << static_cast<int>(via);
  }
}

// A logged write that is synced and applied has succeeded, even when the
// checkpoint it triggers fails: the log keeps it, and the next flush makes
// it part of the main file.
TEST_F(PersistenceTest, CommittedWriteSucceedsWhenItsCheckpointFails) {
  struct Write {
    const char* name;
    std::function<Status(VectorStore&)> run;
  };
  const std::vector<Write> writes = {
      {"set", [](VectorStore& s) { return as_status(s.set("b", Vector{4, 5, 6}, {})); }},
      {"update metadata",
       [](VectorStore& s) { return s.update("a", std::nullopt, Json{{"k", 2}}); }},
  };
  // The log's own write and sync come first; the checkpoint's follow.
  const std::vector<std::pair<FsOp, uint64_t>> faults = {{FsOp::kSync, 2}, {FsOp::kRename, 1}};
  for (const Write& write : writes) {
    for (const auto& [op, n] : faults) {
      for (const bool flush_after : {false, true}) {
        const std::string context =
            fmt::format("{} op {} flush {}", write.name, static_cast<int>(op), flush_after);
        MemFs mem;
        ASSERT_TRUE(mem.create_dirs("/db"));
        FaultFs fs(mem);
        auto store = open_at(fs);
        ASSERT_TRUE(store->set("a", Vector{1, 2, 3}, Json{{"k", 1}}));
        ASSERT_TRUE(store->flush());
        store->set_wal_checkpoint_threshold(1);
        fs.fail_nth(op, n);
        ASSERT_TRUE(write.run(*store)) << context;
        EXPECT_EQ(store->wal_len(), 1u) << context;  // the checkpoint did fail
        const State after = state_of(*store);
        if (flush_after) {
          ASSERT_TRUE(store->flush()) << context;
          EXPECT_EQ(store->wal_len(), 0u) << context;
        }
        store = fail(Error(ErrorKind::Internal, "dropped"));
        mem.crash(CrashMode::kPowerLoss);
        auto reopened = open_at(mem);
        ASSERT_TRUE(reopened) << context << ": " << reopened.error().message();
        EXPECT_EQ(state_of(*reopened), after) << context;
      }
    }
  }
}

// Once a log sync has failed, the log refuses every later write, a batch
// too (no flush could make it durable), and the files keep the state of the
// last write that succeeded.
TEST_F(PersistenceTest, FailedLogRefusesBatchesToo) {
  FaultFs fs(mem_);
  auto store = open_at(fs);
  ASSERT_TRUE(store->set("a", Vector{1, 2, 3}, {}));
  fs.fail_nth(FsOp::kSync, 1);
  ASSERT_FALSE(store->set("b", Vector{4, 5, 6}, {}));
  const State before = state_of(*store);
  const Vector vector = {7, 8, 9};  // batch items only view their vectors
  std::vector<BatchItem> items = {{"c", vector, {}}};
  auto refused = store->set_batch(std::move(items));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("The write-ahead log failed earlier"))
      << refused.error().message();
  EXPECT_EQ(state_of(*store), before);
  EXPECT_FALSE(store->flush());
  store = fail(Error(ErrorKind::Internal, "dropped"));
  mem_.crash(CrashMode::kPowerLoss);
  EXPECT_EQ(state_of(*open_at(mem_)), before);
}

// A log left by the last owner is checkpointed at open, before the store
// takes a write. When that checkpoint fails the open fails, and the files
// still hold the recovered state for the next open.
TEST_F(PersistenceTest, ReplayedLogIsCheckpointedAtOpen) {
  State recovered;
  {
    auto store = open_at(mem_);
    ASSERT_TRUE(store->set("a", Vector{1, 2, 3}, Json{{"k", 1}}));
    ASSERT_TRUE(store->flush());
    ASSERT_TRUE(store->set("b", Vector{4, 5, 6}, {}));
    ASSERT_TRUE(store->delete_batch(std::vector<std::string>{"a"}));
    recovered = state_of(*store);
  }
  mem_.crash(CrashMode::kPowerLoss);
  FaultFs fs(mem_);
  for (const FsOp op : {FsOp::kWrite, FsOp::kSync, FsOp::kRename, FsOp::kTruncate}) {
    fs.fail_nth(op, 1);
    auto failed = open_at(fs);
    ASSERT_FALSE(failed) << static_cast<int>(op);
    EXPECT_TRUE(
        failed.error().message().starts_with("Failed to checkpoint the log left by the last owner"))
        << failed.error().message();
    fs.clear_faults();
    mem_.crash(CrashMode::kPowerLoss);
  }
  auto store = open_at(fs);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(state_of(*store), recovered);
  EXPECT_EQ(store->wal_len(), 0u);
  store = fail(Error(ErrorKind::Internal, "dropped"));
  mem_.crash(CrashMode::kPowerLoss);
  EXPECT_EQ(state_of(*open_at(mem_)), recovered);
}

// Damaged files give a clear error, or the documented recovery, never a
// silently different store.
TEST_F(PersistenceTest, DamagedFilesAreReportedOrRecovered) {
  auto build = [](MemFs& mem) {
    auto store = open_at(mem);
    store->set_wal_checkpoint_threshold(4);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(store->set(fmt::format("r{}", i), Vector{1, 2, 3}, {}));
    EXPECT_TRUE(store->flush());
    for (int i = 6; i < 10; ++i)
      EXPECT_TRUE(store->set(fmt::format("r{}", i), Vector{1, 2, 3}, {}));
    EXPECT_TRUE(store->set("last", Vector{4, 5, 6}, {}));
  };
  struct Case {
    const char* file;
    std::function<void(std::vector<std::byte>&)> damage;
    std::string error;  // empty: the open recovers
  };
  const std::vector<Case> cases = {
      {"/db/x.vell", [](auto& b) { b.resize(b.size() - 1); }, kVellBadFooter},
      {"/db/x.vell", [](auto& b) { b[b.size() - 100] ^= std::byte{1}; }, kVellManifestCrcMismatch},
      {"/db/x.records", [](auto& b) { b.resize(b.size() / 2); }, "Records snapshot /db/x.records"},
      {"/db/x.records", [](auto& b) { b[20] ^= std::byte{4}; }, "Records snapshot /db/x.records"},
      {"/db/x.vecs", [](auto& b) { b.resize(b.size() - 4); }, "Vectors file /db/x.vecs"},
      // A torn last log entry is the normal result of a crash: dropped.
      {"/db/x.wal", [](auto& b) { b.resize(b.size() - 3); }, ""},
      // A whole last entry that fails its checksum is damage, not a torn tail.
      {"/db/x.wal", [](auto& b) { b[b.size() - 1] ^= std::byte{1}; },
       "Write-ahead log /db/x.wal is damaged"},
  };
  for (const Case& c : cases) {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    build(mem);
    auto bytes = mem.contents(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    c.damage(bytes);
    mem.set_contents(c.file, bytes);
    auto store = open_at(mem);
    if (c.error.empty()) {
      ASSERT_TRUE(store) << c.file << ": " << store.error().message();
      EXPECT_EQ(store->len(), 10u);
      EXPECT_FALSE(store->contains("last"));
      // Appends after the dropped tail are kept.
      ASSERT_TRUE(store->set("after", Vector{1, 1, 1}, {}));
      store = fail(Error(ErrorKind::Internal, "dropped"));
      EXPECT_TRUE(open_at(mem)->contains("after"));
    } else {
      ASSERT_FALSE(store) << c.file;
      EXPECT_EQ(store.error().kind(), ErrorKind::Corruption);
      EXPECT_TRUE(store.error().message().starts_with(c.error)) << store.error().message();
    }
  }
}

// The power losses every crash loop goes through: everything unsynced lost,
// or a few seeded choices of its pages.
struct PowerLoss {
  CrashMode mode;
  uint64_t seed;
};
constexpr PowerLoss kPowerLosses[] = {{CrashMode::kPowerLoss, 0},
                                      {CrashMode::kTornPowerLoss, 1},
                                      {CrashMode::kTornPowerLoss, 2},
                                      {CrashMode::kTornPowerLoss, 3}};

// For every mutating file operation of the workload: stop right after it,
// lose what is not yet synced, reopen. The reopened state is one the
// workload acknowledged (or the one in flight), never a mix: a delete of
// several ids is one write of the log, which comes back whole or not at all.
TEST_F(PersistenceTest, CrashAfterEveryFileOperationKeepsAnAcknowledgedState) {
  const auto states = workload_states();
  MemFs counting_mem;
  ASSERT_TRUE(counting_mem.create_dirs("/db"));
  FaultFs counting(counting_mem);
  run_until_failure(counting);
  const uint64_t total = counting.mutation_count();
  ASSERT_GT(total, 30u);
  for (const PowerLoss& loss : kPowerLosses) {
    for (uint64_t n = 1; n <= total; ++n) {
      MemFs mem;
      ASSERT_TRUE(mem.create_dirs("/db"));
      FaultFs fs(mem);
      fs.stop_after(n);
      const auto range = run_until_failure(fs);
      mem.crash(loss.mode, loss.seed);
      expect_state_in_range(mem, states, range,
                            fmt::format("crash mode {} seed {} after operation {}",
                                        static_cast<int>(loss.mode), loss.seed, n));
    }
  }
}

// A compacting flush builds a new segment manager over renumbered slots.
// Stopped after any of its file operations, the directory must never pair
// the new manager's segment files with the old manifest: here the old graph
// covered slots 0..9, and after deleting 0..4 and adding five records the
// new graph covers 0..9 again, with other records' vectors.
TEST_F(PersistenceTest, ACompactingFlushNeverPairsNewSegmentFilesWithTheOldManifest) {
  const auto prepare = [](FileSystem& fs) {
    auto store = open_at(fs);
    EXPECT_TRUE(store);
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(store->set(fmt::format("r{}", i), Vector{float(i), 1, 0}, Json::object()));
    }
    EXPECT_TRUE(store->flush());
    EXPECT_TRUE(store->delete_batch(std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
    for (int i = 10; i < 15; ++i) {
      EXPECT_TRUE(store->set(fmt::format("r{}", i), Vector{0, float(i), 5}, Json::object()));
    }
    return std::move(*store);
  };
  MemFs counting_mem;
  ASSERT_TRUE(counting_mem.create_dirs("/db"));
  FaultFs counting(counting_mem);
  uint64_t flush_operations = 0;
  State acknowledged;
  {
    VectorStore store = prepare(counting);
    acknowledged = state_of(store);
    const uint64_t before_flush = counting.mutation_count();
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(store.records().deleted_count(), 0u);
    flush_operations = counting.mutation_count() - before_flush;
  }
  std::vector<PowerLoss> crashes(std::begin(kPowerLosses), std::end(kPowerLosses));
  crashes.push_back({CrashMode::kProcessCrash, 0});
  for (const PowerLoss& loss : crashes) {
    for (uint64_t n = 1; n <= flush_operations; ++n) {
      MemFs mem;
      ASSERT_TRUE(mem.create_dirs("/db"));
      FaultFs fs(mem);
      {
        VectorStore store = prepare(fs);
        fs.stop_after(n);
        (void)store.flush();
      }
      mem.crash(loss.mode, loss.seed);
      const std::string context = fmt::format("crash mode {} seed {} after operation {}",
                                              static_cast<int>(loss.mode), loss.seed, n);
      auto reopened = open_at(mem);
      ASSERT_TRUE(reopened) << context << ": " << reopened.error().message();
      EXPECT_EQ(state_of(*reopened), acknowledged) << context;
      expect_search_agrees_with_records(*reopened, context);
    }
  }
}

// Failing the n-th write, sync or rename: the call reports it, and the
// files hold the state before or after that call, with or without a crash.
// A single set is applied in memory while its log entry syncs; when the
// sync fails, the call fails and the store reads as before it.
TEST_F(PersistenceTest, SetWhoseLogSyncFailsChangesNothing) {
  for (const char* id : {"a", "new"}) {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    FaultFs fs(mem);
    auto store = open_at(fs);
    ASSERT_TRUE(store->set("a", Vector{1, 2, 3}, Json{{"k", 1}}));
    const State before = state_of(*store);
    fs.fail_nth(FsOp::kSync, 1);
    auto failed = store->set(id, Vector{4, 5, 6}, Json{{"k", 2}});
    ASSERT_FALSE(failed) << id;
    EXPECT_EQ(state_of(*store), before) << id;
    EXPECT_EQ(store->count_by_filter(filter::Eq{"k", Json(1)}), 1u) << id;
    EXPECT_EQ(store->count_by_filter(filter::Eq{"k", Json(2)}), 0u) << id;
    EXPECT_EQ(all_neighbours(*store).size(), 1u) << id;
  }
}

TEST_F(PersistenceTest, FailedFileOperationsLeaveTheStateBeforeOrAfter) {
  const auto states = workload_states();
  for (FsOp op : {FsOp::kWrite, FsOp::kSync, FsOp::kRename, FsOp::kTruncate}) {
    MemFs counting_mem;
    ASSERT_TRUE(counting_mem.create_dirs("/db"));
    FaultFs counting(counting_mem);
    run_until_failure(counting);
    const uint64_t total = counting.count(op);
    for (uint64_t n = 1; n <= total; ++n) {
      std::vector<PowerLoss> crashes(std::begin(kPowerLosses), std::end(kPowerLosses));
      crashes.push_back({CrashMode::kProcessCrash, 0});
      for (const PowerLoss& crash : crashes) {
        MemFs mem;
        ASSERT_TRUE(mem.create_dirs("/db"));
        FaultFs fs(mem);
        fs.fail_nth(op, n);
        const auto range = run_until_failure(fs);
        EXPECT_LT(range.second, states.size() - 1 + 1);
        mem.crash(crash.mode, crash.seed);
        expect_state_in_range(mem, states, range,
                              fmt::format("op {} failure {} crash {} seed {}", static_cast<int>(op),
                                          n, static_cast<int>(crash.mode), crash.seed));
      }
    }
  }
}

}  // namespace
}  // namespace vellox

namespace vellox {
namespace {

// Forwards to a MemFs; a background thread that creates `held_dir` waits
// there until `release` is called, and until then the test can watch what
// happens to the main file's lock.
class HeldMergeFs final : public ForwardingFs {
 public:
  HeldMergeFs(MemFs& base, std::string held_dir)
      : ForwardingFs(base), held_dir_(std::move(held_dir)) {}

  // Waits until a background thread is held.
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  Status create_dirs(const std::string& d) override {
    if (d == held_dir_ && std::this_thread::get_id() != test_thread_) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return base().create_dirs(d);
  }

 private:
  const std::string held_dir_;
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// Whether another opener could lock the main file now.
bool main_file_lock_is_free(MemFs& mem) {
  auto file = mem.open(std::string(kPath) + ".vell", OpenMode::kReadWrite);
  return file && (*file)->lock_exclusive();
}

TEST_F(PersistenceTest, ClosingEndsARunningMergeBeforeTheLockGoes) {
  HeldMergeFs fs(mem_, std::string(kPath) + ".segments");
  VectorStoreOptions options = options3();
  options.max_memory_bytes = 1;  // every segment of 1000 nodes is frozen
  auto opened = open_at(fs, kPath, options);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = std::make_unique<VectorStore>(std::move(*opened));
  // Two frozen segments of 1000 start a merge, which is held before it
  // writes its first file into the segments directory.
  for (int i = 0; i < 2000; ++i) {
    const float x = static_cast<float>(i);
    ASSERT_TRUE(store->set(fmt::format("r{}", i), std::vector<float>{x, -x, 1}, Json::object()));
  }
  fs.wait_until_held();
  // The store is dropped on another thread; the merge it must wait for is
  // held, so whatever it releases before joining the merge shows here.
  std::thread closer([&] { store.reset(); });
  bool freed_while_merging = false;
  for (int i = 0; i < 50 && !freed_while_merging; ++i) {
    freed_while_merging = main_file_lock_is_free(mem_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs.release();
  closer.join();
  EXPECT_FALSE(freed_while_merging);
  EXPECT_TRUE(main_file_lock_is_free(mem_));
}

}  // namespace
}  // namespace vellox
