// The log side of a single write: what runs, in which order, and what a
// failed sync and a failed take-back leave behind.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fault_fs.h"
#include "vellox/common/mem_fs.h"
#include "vellox/store/durable_log.h"
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {

struct VectorStoreTestAccess {
  static DurableLog& log(VectorStore& store) { return store.files_->log; }
};

namespace {

constexpr const char* kOutOfStep =
    "The store must be reopened: a write whose log entry failed to sync could not be taken back";

Status as_status(auto result) {
  if (!result) return fail(std::move(result).error());
  return ok();
}

WalEntry insert(std::string_view id) {
  const std::vector<float> vector = {1, 2};
  auto entry = WalEntry::insert_node(id, vector, "");
  EXPECT_TRUE(entry) << entry.error().message();
  return std::move(*entry);
}

class DurableLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mem_.create_dirs("/db")); }

  DurableLog open(const std::string& path = "/db/x.wal") {
    auto wal = Wal::open(fs_, path);
    EXPECT_TRUE(wal) << wal.error().message();
    return DurableLog(std::move(*wal));
  }

  // Writes `id` with an apply() that returns 7 and a take-back that
  // returns `take_back_outcome`; `calls` says which of them ran, in order.
  Result<int> write(DurableLog& log, std::string_view id, Status take_back_outcome = ok()) {
    return log.write(
        insert(id),
        [&]() -> Result<int> {
          calls_ += "apply ";
          return 7;
        },
        [&](int applied) {
          calls_ += fmt::format("take_back({}) ", applied);
          return take_back_outcome;
        },
        [&]() -> Status {
          calls_ += "checkpoint ";
          return make_error(ErrorKind::Io, "checkpoint failed");
        });
  }

  MemFs mem_;
  FaultFs fs_{mem_};
  std::string calls_;
};

// A synced write returns what apply() returned and checkpoints once the log
// is due; a failed checkpoint does not fail the write it follows.
TEST_F(DurableLogTest, SyncedWriteAppliesAndCheckpointsWhenDue) {
  DurableLog log = open();
  log.set_checkpoint_threshold(2);
  auto first = write(log, "a");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 7);
  EXPECT_EQ(calls_, "apply ");
  calls_.clear();
  ASSERT_TRUE(write(log, "b"));
  EXPECT_EQ(calls_, "apply checkpoint ");
  EXPECT_EQ(log.wal().len(), 2u);  // the failed checkpoint kept every entry
  EXPECT_TRUE(log.check_writable());
}

// A sync that fails takes the write back and fails it. When the take-back
// fails too, memory may hold what the log never will: every later write is
// refused with the same error until the log is reopened, even before its
// entry is appended.
TEST_F(DurableLogTest, FailedSyncTakesTheWriteBackAndAFailedTakeBackSticks) {
  struct Case {
    const char* name;
    Status take_back_outcome;
    const char* later_error;
  };
  const std::vector<Case> cases = {
      {"take-back succeeds", ok(), "The write-ahead log failed earlier"},
      {"take-back fails", make_error(ErrorKind::Internal, "re-insert failed"), kOutOfStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DurableLog log = open(fmt::format("/db/{}.wal", c.name));
    ASSERT_TRUE(write(log, "a"));
    calls_.clear();
    fs_.fail_nth(FsOp::kSync, 1);
    auto failed = write(log, "b", c.take_back_outcome);
    ASSERT_FALSE(failed);
    EXPECT_EQ(calls_, "apply take_back(7) ");
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    const bool stuck = !c.take_back_outcome;
    EXPECT_EQ(failed.error().message().starts_with(c.later_error), stuck)
        << failed.error().message();
    if (stuck) {
      EXPECT_NE(failed.error().text().find("re-insert failed"), std::string::npos)
          << failed.error().text();
    }
    EXPECT_EQ(log.check_in_step().has_value(), !stuck);

    calls_.clear();
    auto later = write(log, "c");
    ASSERT_FALSE(later);
    EXPECT_EQ(calls_, "");
    EXPECT_TRUE(later.error().message().starts_with(c.later_error)) << later.error().message();
    std::vector<WalEntry> deletion;
    deletion.push_back(*WalEntry::delete_node("a"));
    EXPECT_FALSE(log.write_synced(deletion));
    auto writable = log.check_writable();
    ASSERT_FALSE(writable);
    EXPECT_TRUE(writable.error().message().starts_with(c.later_error))
        << writable.error().message();
    fs_.clear_faults();
  }
}

// An apply() without a value is taken back without one.
TEST_F(DurableLogTest, ValuelessWriteIsTakenBackToo) {
  DurableLog log = open();
  fs_.fail_nth(FsOp::kSync, 1);
  bool taken_back = false;
  Status failed = log.write(
      insert("a"), [] { return ok(); },
      [&] {
        taken_back = true;
        return ok();
      },
      [] { return ok(); });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(taken_back);
}

// A store whose take-back failed refuses every write, flushes and
// compactions included, so that the half-undone memory never reaches the
// files; reads keep answering, and a reopen gives back the acknowledged
// writes and takes new ones.
TEST_F(DurableLogTest, StoreOutOfStepRefusesWritesUntilReopened) {
  VectorStoreOptions options;
  options.dimensions = 3;
  auto store = VectorStore::open_with_options("/db/x", options, fs_);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->set("a", Vector{1, 2, 3}, Json{{"k", 1}}));
  ASSERT_TRUE(store->set("b", Vector{4, 5, 6}, Json{{"k", 2}}));
  const std::vector<Record> acknowledged = store->items();

  fs_.fail_nth(FsOp::kSync, 1);
  ASSERT_FALSE(VectorStoreTestAccess::log(*store).write(
      insert("c"), [] { return ok(); },
      [] { return make_error(ErrorKind::Internal, "re-insert failed"); }, [] { return ok(); }));

  const Vector vector = {7, 8, 9};
  const std::vector<std::pair<const char*, std::function<Status(VectorStore&)>>> writes = {
      {"set", [&](VectorStore& s) { return as_status(s.set("d", vector, {})); }},
      {"set_batch",
       [&](VectorStore& s) {
         std::vector<BatchItem> items = {{"d", vector, {}}};
         return as_status(s.set_batch(std::move(items)));
       }},
      {"update vector", [&](VectorStore& s) { return s.update("a", vector, std::nullopt); }},
      {"update metadata",
       [](VectorStore& s) { return s.update("a", std::nullopt, Json{{"k", 3}}); }},
      {"delete",
       [](VectorStore& s) { return as_status(s.delete_batch(std::vector<std::string>{"a"})); }},
      {"compact", [](VectorStore& s) { return as_status(s.compact()); }},
      {"flush", [](VectorStore& s) { return s.flush(); }},
  };
  for (const auto& [name, run] : writes) {
    Status refused = run(*store);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().message().starts_with(kOutOfStep))
        << name << ": " << refused.error().message();
  }
  EXPECT_EQ(store->len(), 2u);
  EXPECT_EQ(store->get("a")->second, (Json{{"k", 1}}));
  auto hits = store->search(Vector{1, 2, 3}, 1, {});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->at(0).id, "a");

  store = fail(Error(ErrorKind::Internal, "dropped"));
  mem_.crash(CrashMode::kPowerLoss);
  auto reopened = VectorStore::open_with_options("/db/x", options, mem_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  const std::vector<Record> after = reopened->items();
  ASSERT_EQ(after.size(), acknowledged.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, acknowledged[i].id);
    EXPECT_EQ(after[i].vector, acknowledged[i].vector);
    EXPECT_EQ(after[i].metadata, acknowledged[i].metadata);
  }
  EXPECT_TRUE(reopened->set("d", vector, {}));
}

}  // namespace
}  // namespace vellox
