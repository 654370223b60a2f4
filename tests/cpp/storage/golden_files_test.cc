// The golden files under tests/data: every format this version writes opens
// and holds what tests/data/README.md says, and the writers still write the
// same bytes.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "testing/golden_files.h"
#include "vellox/common/codec_reader.h"
#include "vellox/common/json.h"
#include "vellox/common/mem_fs.h"
#include "vellox/graph/edge_store.h"
#include "vellox/metadata/metadata_index_bytes.h"
#include "vellox/segments/segment.h"
#include "vellox/segments/segment_manifest.h"
#include "vellox/sparse/sparse_index.h"
#include "vellox/storage/file_names.h"
#include "vellox/storage/records_snapshot.h"
#include "vellox/storage/vectors_file.h"
#include "vellox/storage/vell_config.h"
#include "vellox/storage/vell_file.h"
#include "vellox/storage/wal.h"
#include "vellox/storage/wal_reader.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

using namespace test_support;

// Root of the in-memory copy of the golden files.
constexpr const char* kDir = "/golden";

// Walks the bitmap with its cursor and collects the members in cursor order, so bitmaps can be
// compared as plain vectors.
std::vector<uint32_t> values(const Bitmap& bitmap) {
  std::vector<uint32_t> out;
  for (BitmapCursor c(bitmap); c.has_value(); c.advance()) out.push_back(c.value());
  return out;
}

// Copies the bytes unchanged into a string so they can be handed to the JSON parser.
std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The golden files, loaded into an in-memory file system so that opening
// them (which locks the main file and may cut a log tail) never touches the
// source tree.
class GoldenFiles : public ::testing::Test {
 protected:
  // Reads each golden file from VELLOX_GOLDEN_DIR with a size limit of 1 << 20 bytes. If any read
  // fails, the assertion stops SetUp and the test does not run.
  void SetUp() override {
    for (const std::string& name : golden_file_names()) {
      auto bytes = read_file(posix_fs(), std::string(VELLOX_GOLDEN_DIR) + "/" + name, 1 << 20);
      ASSERT_TRUE(bytes) << name << ": " << bytes.error().text();
      fs_.set_contents(path(name), std::move(*bytes));
    }
  }
  static std::string path(const std::string& name) { return std::string(kDir) + "/" + name; }

  // Google Test builds a new fixture for each test, so whatever one test opens, locks or cuts
  // never reaches another test.
  MemFs fs_;
};

TEST_F(GoldenFiles, MainFileHoldsItsRecordsAndSettings) {
  auto vell = VellFile::open(fs_, path(kGoldenMainFile));
  ASSERT_TRUE(vell) << vell.error().text();
  const VellHeader& header = vell->header();
  EXPECT_EQ(header.dimensions, 4u);
  // The count is 2 while max_node_id is 2, because slot 1 is deleted. That is why both id maps
  // skip slot 1.
  EXPECT_EQ(header.count, 2u);
  EXPECT_EQ(header.metric, Metric::Cosine);
  EXPECT_EQ(header.hnsw_m, 8u);
  EXPECT_EQ(header.hnsw_ef_construction, 64u);
  EXPECT_EQ(header.hnsw_ef_search, 32u);
  const VellManifest& manifest = vell->manifest();
  EXPECT_EQ(manifest.max_node_id, 2u);
  EXPECT_EQ(values(manifest.deleted), std::vector<uint32_t>{1});
  EXPECT_EQ(manifest.id_to_index, (std::map<std::string, uint32_t>{{"alpha", 0}, {"gamma", 2}}));
  EXPECT_EQ(manifest.index_to_id, (std::map<uint32_t, std::string>{{0, "alpha"}, {2, "gamma"}}));
  EXPECT_EQ(manifest.metadata.at(2), R"({"color":"red"})");
  EXPECT_EQ(vell->get_config(kConfigCount), 2u);
  EXPECT_EQ(vell->get_config(kConfigVecFile), 1u);
  EXPECT_EQ(vell->get_config(kConfigVecSlotCount), 3u);
  // The settings stored in the file's config table, read back by key.
  EXPECT_EQ(vell->get_config(kConfigWalNextTimestamp), 1u);
  EXPECT_EQ(vell->checkpoint_sequence(), 2u);
  ASSERT_TRUE(manifest.metadata_index.has_value());
  // The metadata index travels as bytes inside the manifest. Its "color" keyword field lists slots
  // 0 and 2 under "red".
  auto index = metadata_index_from_bytes(*manifest.metadata_index);
  ASSERT_TRUE(index) << index.error().text();
  const auto& colors = std::get<KeywordIndex>(*index->get("color"));
  ASSERT_EQ(colors.terms().size(), 1u);
  EXPECT_EQ(values(colors.terms().at("red")), (std::vector<uint32_t>{0, 2}));
}

TEST_F(GoldenFiles, VectorsFileHoldsEachSlotWithTheDeletedOneZeroed) {
  auto vecs = VectorsFile::open(fs_, path(kGoldenVectorsFile), false);
  ASSERT_TRUE(vecs);
  auto floats = vecs->read(4, 3);
  ASSERT_TRUE(floats) << floats.error().text();
  const std::vector<float> expected = {1.0f, 0.0f, 0.5f,  -2.0f, 0,     0,
                                       0,    0,    0.25f, 3.0f,  -1.0f, 0.0f};
  // Twelve floats come back, three slots of four each, and the middle four values (deleted slot 1)
  // are all zero.
  EXPECT_EQ(std::vector<float>(floats->begin(), floats->end()), expected);
}

TEST_F(GoldenFiles, LogHoldsEveryEntryTypeAndItsMetaFileTheEpoch) {
  auto file = fs_.open(path(kGoldenLog), OpenMode::kReadOnly);
  ASSERT_TRUE(file);
  // All six entry types in the log come back in order, with timestamps running from 1 to 6.
  auto scan = scan_wal(**file, true);
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_FALSE(scan->damage);
  const auto& entries = scan->entries;
  ASSERT_EQ(entries.size(), 6u);
  const WalEntryType types[] = {WalEntryType::InsertNode, WalEntryType::DeleteNode,
                                WalEntryType::InsertEdge, WalEntryType::DeleteEdge,
                                WalEntryType::Checkpoint, WalEntryType::InsertNode};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, types[i]) << i;
    EXPECT_EQ(entries[i].timestamp, i + 1) << i;
    EXPECT_TRUE(entries[i].verify()) << i;
  }
  auto insert = parse_wal_insert(entries[0].data);
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->id, "delta");
  EXPECT_EQ(insert->vector, (std::vector<float>{-1.5f, 2.0f, 0.0f, 8.0f}));
  EXPECT_EQ(insert->metadata, R"({"color":"green"})");
  EXPECT_EQ(parse_wal_delete(entries[1].data)->id, "alpha");
  auto edge = parse_wal_insert_edge(entries[2].data);
  ASSERT_TRUE(edge);
  EXPECT_EQ(std::tie(edge->from_id, edge->to_id, edge->edge_type, edge->weight, edge->metadata),
            std::tuple("delta", "gamma", "cites", 0.5f, R"({"w":1})"));
  auto unlinked = parse_wal_delete_edge(entries[3].data);
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(std::tie(unlinked->from_id, unlinked->to_id, unlinked->edge_type),
            std::tuple("delta", "gamma", "cites"));
  auto bare = parse_wal_insert(entries[5].data);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, "epsilon");
  // An insert entry written without metadata parses to an empty metadata string.
  EXPECT_EQ(bare->metadata, "");

  // The meta file holds the epoch of the one truncation and the timestamp
  // handed out before it.
  EXPECT_EQ(read_wal_meta_next_timestamp(fs_, path(kGoldenLog)), 1u);
  auto wal = Wal::open(fs_, path(kGoldenLog));
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->truncation_epoch(), 1u);
  // The meta file records 1 as the next timestamp, while the opened log reports 7, one past the
  // last entry's timestamp of 6.
  EXPECT_EQ(wal->next_timestamp(), 7u);
  EXPECT_EQ(wal->len(), 6u);
}

TEST_F(GoldenFiles, RecordsSnapshotHoldsItsDirectoryAndTrailer) {
  auto snapshot = load_records_snapshot(fs_, path(kGoldenRecordsSnapshot));
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  // Slots run from 0 to 3, hence a slot_count of 4. Slot 1 is deleted, and "delta" at slot 3 is
  // the only slot marked dirty since the last flush.
  EXPECT_EQ(snapshot->id_to_slot, (std::vector<std::pair<std::string, uint32_t>>{
                                      {"alpha", 0}, {"gamma", 2}, {"delta", 3}}));
  EXPECT_EQ(values(snapshot->deleted), std::vector<uint32_t>{1});
  EXPECT_EQ(snapshot->metadata, (std::map<uint32_t, std::string>{{0, R"({"color":"red"})"},
                                                                 {3, R"({"color":"green"})"}}));
  EXPECT_EQ(values(snapshot->dirty_since_flush), std::vector<uint32_t>{3});
  EXPECT_EQ(snapshot->wal_truncation_epoch, 1u);
  EXPECT_EQ(snapshot->checkpoint_sequence, 2u);
  EXPECT_EQ(snapshot->wal_next_timestamp, 7u);
  EXPECT_EQ(snapshot->slot_count, 4u);
  // The sequence read on its own, without loading the snapshot, matches the checkpoint_sequence
  // above.
  EXPECT_EQ(read_records_snapshot_sequence(fs_, path(kGoldenRecordsSnapshot)).value(), 2u);
}

// A readable form of an index, independent of hash map order.
std::map<std::string, std::string> describe(const MetadataIndex& index) {
  // Keyword terms are copied into a std::map so they print in sorted order. Boolean fields print
  // their true and false slot lists, and numeric fields print each key with its slots and float
  // slots, followed by the inexact-integer slots.
  std::map<std::string, std::string> out;
  for (const auto& [name, field] : index.fields()) {
    std::string& text = out[name];
    if (const auto* keywords = std::get_if<KeywordIndex>(&field)) {
      std::map<std::string, std::vector<uint32_t>> terms;
      for (const auto& [term, slots] : keywords->terms()) terms[term] = values(slots);
      for (const auto& [term, slots] : terms) text += fmt::format("{}={} ", term, slots);
    } else if (const auto* booleans = std::get_if<BooleanIndex>(&field)) {
      text = fmt::format("true={} false={}", values(booleans->docs(true)),
                         values(booleans->docs(false)));
    } else {
      const auto& numbers = std::get<NumericIndex>(field);
      for (const auto& [key, entry] : numbers.entries()) {
        text +=
            fmt::format("{}={} floats={} ", key, values(entry.slots), values(entry.float_slots));
      }
      text += fmt::format("inexact={}", values(numbers.inexact_integers()));
    }
  }
  return out;
}

TEST_F(GoldenFiles, MetadataIndexHoldsEveryFieldKind) {
  auto bytes = read_file(fs_, path(kGoldenMetadataIndex), 1 << 20);
  ASSERT_TRUE(bytes);
  auto index = metadata_index_from_bytes(*bytes);
  ASSERT_TRUE(index) << index.error().text();
  // In field "n", the key 2.5 lists slot 1 in its float slots, and slot 2 is reported as an
  // inexact integer.
  EXPECT_EQ(describe(*index),
            (std::map<std::string, std::string>{
                {"color", "blue=[1] red=[0, 2] "},
                {"ok", "true=[0] false=[1]"},
                {"n",
                 "1=[0] floats=[] 2.5=[1] floats=[1] 9007199254740992=[2] floats=[] "
                 "inexact=[2]"}}));
}

TEST_F(GoldenFiles, SegmentFilesLoadAndAnswerTheirNodes) {
  struct Case {
    const char* name;
    uint64_t id;
    Metric metric;
    bool quantized;
  };
  // The same checks run on a full-precision segment and on an SQ8-quantized segment, each holding
  // 12 nodes.
  for (const Case& c : {Case{kGoldenFloatSegment, 1, Metric::L2, false},
                        Case{kGoldenSq8Segment, 2, Metric::L2, true}}) {
    SCOPED_TRACE(c.name);
    auto segment = FrozenSegment::load_mmap(fs_, path(c.name));
    ASSERT_TRUE(segment) << segment.error().text();
    EXPECT_EQ(segment->id, c.id);
    EXPECT_EQ(segment->index.len(), 12u);
    EXPECT_EQ(segment->index.distance_function(), c.metric);
    EXPECT_EQ(segment->index.storage().is_sq8(), c.quantized);
    EXPECT_EQ(segment->index.params().m, 4u);
    EXPECT_EQ(segment->index.params().seed, 7u);
    // Node 9's vector finds node 9 (slot 109) first.
    const float query[] = {9.0f, 0.0f, 1.0f, -4.5f};
    // Asks for a single hit.
    const auto hits = segment->index.search(query, 1, 16);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].slot, 109u);
  }
}

TEST_F(GoldenFiles, SegmentListsNameTheirSegments) {
  auto parse = [&](const char* name) {
    auto bytes = read_file(fs_, path(name), 1 << 20);
    EXPECT_TRUE(bytes);
    return Json::parse(text_of(*bytes));
  };
  // The manifest lists segments 1 and 2, whose files are checked above. The marker merges them
  // into segment 3, the manifest's next_segment_id, and its total of 24 matches their two sets of
  // 12 nodes.
  const SegmentManifest manifest = parse_manifest(parse(kGoldenManifest));
  EXPECT_EQ(manifest.config.dimensions, 4u);
  EXPECT_EQ(manifest.config.params.m, 4u);
  EXPECT_EQ(manifest.next_segment_id, 3u);
  EXPECT_EQ(manifest.generation, 5u);
  EXPECT_EQ(manifest.segment_ids, (std::vector<uint64_t>{1, 2}));
  const PendingMergeMarker marker = parse_pending_merge(parse(kGoldenPendingMerge));
  EXPECT_EQ(marker.merged_segment_id, 3u);
  EXPECT_EQ(marker.source_ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(marker.total_vectors, 24u);
}

// The main file names the vectors file of its generation, which holds the
// renumbered slots; the marker keeps the count of the nodes its merge kept,
// and the store opens on these files with its records where they moved.
TEST_F(GoldenFiles, CompactedStoreNamesItsVectorsFileGeneration) {
  {
    auto vell = VellFile::open(fs_, path(kGoldenCompactedMainFile));
    ASSERT_TRUE(vell) << vell.error().text();
    EXPECT_EQ(vell->header().metric, Metric::L2);
    EXPECT_EQ(vell->manifest().id_to_index,
              (std::map<std::string, uint32_t>{{"gamma", 0}, {"delta", 1}}));
    // Compaction leaves nothing deleted and renumbers the survivors: "gamma" is slot 0 and "delta"
    // is slot 1.
    EXPECT_TRUE(vell->manifest().deleted.isEmpty());
    // A missing generation key is read as generation 0.
    const uint64_t generation = vell->get_config(kConfigVecFileGeneration).value_or(0);
    EXPECT_EQ(generation, 1u);
    // The base path and the generation together determine the vectors file's name.
    EXPECT_EQ(compute_vecs_path(path("compacted"), generation), path(kGoldenCompactedVectorsFile));
  }

  auto marker_bytes = read_file(fs_, path(kGoldenCompactedPendingMerge), 1 << 20);
  ASSERT_TRUE(marker_bytes);
  const PendingMergeMarker marker = parse_pending_merge(Json::parse(text_of(*marker_bytes)));
  EXPECT_EQ(marker.merged_segment_id, 5u);
  EXPECT_EQ(marker.source_ids, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(marker.total_vectors, 24u);
  // The merge kept 20 of the 24 source vectors.
  EXPECT_EQ(marker.merged_vectors, 20u);

  ASSERT_TRUE(fs_.create_dirs(kDir));
  // The store is opened by the base path "compacted" inside the in-memory directory.
  auto store = VectorStore::open_with_options(path("compacted"), VectorStoreOptions{}, fs_);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->len(), 2u);
  EXPECT_EQ(store->get("delta")->first, (Vector{-1.5f, 2.0f, 0.0f, 8.0f}));
  EXPECT_EQ(store->get("delta")->second, Json::parse(R"({"color":"green"})"));
  EXPECT_EQ(store->get("gamma")->first, (Vector{0.25f, 3.0f, -1.0f, 0.0f}));
}

TEST_F(GoldenFiles, LogHoldsTheTextAndSparseEntries) {
  auto file = fs_.open(path(kGoldenTextSparseLog), OpenMode::kReadOnly);
  ASSERT_TRUE(file);
  auto scan = scan_wal(**file, true);
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_FALSE(scan->damage);
  const auto& entries = scan->entries;
  ASSERT_EQ(entries.size(), 3u);
  const WalEntryType types[] = {WalEntryType::InsertNodeWithText, WalEntryType::InsertSparse,
                                WalEntryType::InsertSparse};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, types[i]) << i;
    // The timestamps in this log start at 0, unlike those in the first log, which start at 1.
    EXPECT_EQ(entries[i].timestamp, i) << i;
    EXPECT_TRUE(entries[i].verify()) << i;
  }
  auto text = parse_wal_insert_with_text(entries[0].data);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->id, "delta");
  EXPECT_EQ(text->vector, (std::vector<float>{-1.5f, 2.0f, 0.0f, 8.0f}));
  EXPECT_EQ(text->metadata, R"({"color":"green"})");
  EXPECT_EQ(text->text, "the quick brown fox");
  // Parsing the whole entry gives the same text as parsing its payload.
  EXPECT_EQ(parse_wal_insert_entry(entries[0])->text, "the quick brown fox");

  struct Case {
    const char* id;
    std::vector<float> vector;
    const char* metadata;
    bool sparse_only;
    std::vector<uint32_t> indices;
    std::vector<float> weights;
  };
  // "alpha" carries both a dense and a sparse vector. "beta" is sparse-only, with an all-zero
  // dense vector and metadata.
  const Case cases[] = {
      {"alpha", {1.0f, 0.0f, 0.5f, -2.0f}, "", false, {3, 17}, {0.5f, 1.25f}},
      {"beta", {0, 0, 0, 0}, R"({"kind":"sparse"})", true, {17, 40}, {2.0f, -0.5f}}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    auto sparse = parse_wal_insert_sparse(entries[i + 1].data);
    ASSERT_TRUE(sparse) << sparse.error().text();
    EXPECT_EQ(sparse->record.id, c.id);
    EXPECT_EQ(sparse->record.vector, c.vector);
    EXPECT_EQ(sparse->record.metadata, c.metadata);
    // Neither sparse entry carries text.
    EXPECT_FALSE(sparse->record.text.has_value());
    EXPECT_EQ(sparse->sparse_only, c.sparse_only);
    EXPECT_EQ(sparse->sparse_indices, c.indices);
    EXPECT_EQ(sparse->sparse_values, c.weights);
  }
}

// A null vector gives an empty list, so a slot with no sparse vector can be compared like any
// other.
std::vector<std::pair<uint32_t, float>> pairs_of(const SparseVector* vector) {
  std::vector<std::pair<uint32_t, float>> out;
  if (vector == nullptr) return out;
  for (size_t i = 0; i < vector->size(); ++i) {
    out.emplace_back(vector->indices()[i], vector->values()[i]);
  }
  return out;
}

// The main file holds the sparse index followed by the sparse-only slots,
// and the store opens on it with "beta" found by sparse search but never by
// dense search.
TEST_F(GoldenFiles, SparseStoreHoldsItsIndexAndSparseOnlyRecord) {
  {
    auto vell = VellFile::open(fs_, path(kGoldenSparseMainFile));
    ASSERT_TRUE(vell) << vell.error().text();
    EXPECT_EQ(vell->manifest().id_to_index,
              (std::map<std::string, uint32_t>{{"alpha", 0}, {"beta", 1}, {"gamma", 2}}));
    EXPECT_FALSE(vell->manifest().edge_store_bytes.has_value());
    const auto& blob = vell->manifest().sparse_index_bytes;
    ASSERT_TRUE(blob.has_value());
    size_t consumed = 0;
    // The index reports how many bytes it read. The bytes after that hold the bitmap of
    // sparse-only slots, which is read next.
    auto index = SparseIndex::from_bytes(*blob, &consumed);
    ASSERT_TRUE(index) << index.error().text();
    EXPECT_EQ(index->len(), 2u);
    // Two vectors with two non-zeros each give 4. "gamma" at slot 2 has no sparse vector.
    EXPECT_EQ(index->non_zeros(), 4u);
    EXPECT_EQ(pairs_of(index->get(0)),
              (std::vector<std::pair<uint32_t, float>>{{3, 0.5f}, {17, 1.25f}}));
    EXPECT_EQ(pairs_of(index->get(1)),
              (std::vector<std::pair<uint32_t, float>>{{17, 2.0f}, {40, -0.5f}}));
    EXPECT_EQ(index->get(2), nullptr);
    CodecReader marks{std::span(*blob).subspan(consumed)};
    auto sparse_only = marks.get_bitmap();
    ASSERT_TRUE(sparse_only) << sparse_only.error().text();
    // Only slot 1 ("beta") is marked sparse-only.
    EXPECT_EQ(values(*sparse_only), std::vector<uint32_t>{1});
  }

  ASSERT_TRUE(fs_.create_dirs(kDir));
  auto store = VectorStore::open_with_options(path("sparse"), VectorStoreOptions{}, fs_);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->len(), 3u);
  // On dimension 17, "beta" scores 2.0 and "alpha" scores 1.25, which is why "beta" ranks first.
  const SparseVector query = *SparseVector::from_pairs({{17, 1.0f}});
  auto sparse_hits = store->sparse_search(query, 10, nullptr);
  ASSERT_TRUE(sparse_hits) << sparse_hits.error().text();
  ASSERT_EQ(sparse_hits->size(), 2u);
  EXPECT_EQ((*sparse_hits)[0].id, "beta");
  EXPECT_EQ((*sparse_hits)[0].metadata, Json::parse(R"({"kind":"sparse"})"));
  EXPECT_EQ((*sparse_hits)[1].id, "alpha");
  const float origin[] = {0.0f, 0.0f, 0.0f, 0.0f};
  // A dense search from the origin with k 10 finds only "alpha" and "gamma", leaving out the
  // sparse-only "beta". The ids are sorted because their order by distance is not checked.
  auto dense_hits = store->search(origin, 10, SearchOptions{});
  ASSERT_TRUE(dense_hits) << dense_hits.error().text();
  std::vector<std::string> dense_ids;
  for (const SearchResult& hit : *dense_hits) dense_ids.push_back(hit.id);
  std::sort(dense_ids.begin(), dense_ids.end());
  EXPECT_EQ(dense_ids, (std::vector<std::string>{"alpha", "gamma"}));
}

// The main file holds every edge with its weight and metadata, an edge to
// an id that is no record included, and the store opens on it with them.
TEST_F(GoldenFiles, EdgesStoreHoldsItsEdges) {
  // The expected edges include a self-edge on "alpha" and an edge to "outside", which is not a
  // record.
  const std::vector<Edge> expected = {
      {"alpha", "gamma", "cites", 0.5f, Json::parse(R"({"page":12,"note":"intro"})")},
      {"alpha", "alpha", "cites", 1.0f, std::nullopt},
      {"gamma", "outside", "links", -2.0f, std::nullopt}};
  // Edges are sorted by source, target and type, so comparisons do not depend on the order
  // all_edges returns them in.
  const auto sorted = [](std::vector<Edge> edges) {
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
      return std::tie(a.from_id, a.to_id, a.edge_type) < std::tie(b.from_id, b.to_id, b.edge_type);
    });
    return edges;
  };
  {
    auto vell = VellFile::open(fs_, path(kGoldenEdgesMainFile));
    ASSERT_TRUE(vell) << vell.error().text();
    EXPECT_EQ(vell->manifest().id_to_index,
              (std::map<std::string, uint32_t>{{"alpha", 0}, {"gamma", 1}}));
    EXPECT_FALSE(vell->manifest().sparse_index_bytes.has_value());
    ASSERT_TRUE(vell->manifest().edge_store_bytes.has_value());
    auto edges = EdgeStore::from_bytes(*vell->manifest().edge_store_bytes);
    ASSERT_TRUE(edges) << edges.error().text();
    EXPECT_EQ(sorted(edges->all_edges()), sorted(expected));
  }

  ASSERT_TRUE(fs_.create_dirs(kDir));
  auto store = VectorStore::open_with_options(path("edges"), VectorStoreOptions{}, fs_);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->len(), 2u);
  EXPECT_EQ(sorted(store->edges().all_edges()), sorted(expected));
  // The outgoing neighbour of "gamma" is reported even though "outside" is not a record in the
  // store.
  EXPECT_EQ(store->edges().neighbors("gamma", EdgeDirection::Outgoing, std::nullopt),
            std::vector<std::string>{"outside"});
}

// Written again from the same inputs, every file is the golden one byte for
// byte; the metadata index, whose writer follows hash map order, holds the
// same index.
TEST_F(GoldenFiles, WritersStillWriteTheSameBytes) {
  // The files are written again into a second directory of the same in-memory file system, so each
  // can be compared with its golden copy.
  ASSERT_TRUE(write_golden_files(fs_, "/again"));
  for (const std::string& name : golden_file_names()) {
    SCOPED_TRACE(name);
    const auto golden = fs_.contents(path(name));
    const auto again = fs_.contents("/again/" + name);
    if (name == kGoldenMetadataIndex) {
      EXPECT_EQ(describe(*metadata_index_from_bytes(again)),
                describe(*metadata_index_from_bytes(golden)));
    } else {
      // Compares the whole contents of the two files.
      EXPECT_TRUE(golden == again);
    }
  }
}

}  // namespace
}  // namespace vellox
