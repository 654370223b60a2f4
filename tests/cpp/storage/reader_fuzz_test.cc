// Seeded mutation fuzzing of every reader of stored bytes: valid files are
// flipped, overwritten, cut, spliced and extended, and each reader must
// return an error or a valid value: never crash, never read out of bounds
// (the sanitizer build checks), never make an allocation out of proportion
// to its input (checked here by capping single allocations).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_bytes.h"
#include "vellox/common/codec_reader.h"
#include "vellox/common/crc32.h"
#include "vellox/common/mem_fs.h"
#include "vellox/common/portable_bitmap.h"
#include "vellox/graph/edge_store.h"
#include "vellox/metadata/metadata_filter.h"
#include "vellox/metadata/metadata_index_bytes.h"
#include "vellox/multivec/maxsim.h"
#include "vellox/multivec/multivec_storage.h"
#include "vellox/segments/segment.h"
#include "vellox/segments/segment_file.h"
#include "vellox/sparse/sparse_index.h"
#include "vellox/storage/records_snapshot.h"
#include "vellox/storage/vell_file.h"
#include "vellox/storage/wal.h"

namespace {

// Largest single allocation allowed while a fuzz loop runs. The inputs are a
// few kilobytes; the readers' own caps (1 MiB reservations) stay below it.
constexpr size_t kAllocationCap = size_t{32} << 20;
std::atomic<bool> g_cap_allocations{false};

void* allocate_or_null(size_t size) noexcept {
  if (g_cap_allocations.load(std::memory_order_relaxed) && size > kAllocationCap) {
    std::fprintf(stderr, "fuzz: allocation of %zu bytes\n", size);
    std::abort();
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* checked_allocate(size_t size) {
  if (void* p = allocate_or_null(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return checked_allocate(size); }
void* operator new[](size_t size) { return checked_allocate(size); }
// The nothrow forms (std::stable_sort's temporary buffer uses them) must come
// from the same allocator as the deletes below.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace vellox {
namespace {

// The suite runs a small fixed budget; bench/fuzz_readers.sh runs the same
// loops longer, under another seed, through these variables.
uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}
const uint64_t kSeed = env_number("VELLOX_FUZZ_SEED", 0x5eed'0f'f11e);
const int kMutationsPerReader = static_cast<int>(env_number("VELLOX_FUZZ_MUTATIONS", 3000));

class CapAllocations {
 public:
  CapAllocations() { g_cap_allocations = true; }
  ~CapAllocations() { g_cap_allocations = false; }
};

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  std::vector<std::byte> mutate(std::vector<std::byte> bytes) {
    const int rounds = 1 + static_cast<int>(below(4));
    for (int i = 0; i < rounds; ++i) {
      const size_t at = below(bytes.size() + 1);
      switch (below(7)) {
        case 0:  // flip a bit
          if (at < bytes.size()) bytes[at] ^= std::byte{static_cast<uint8_t>(1u << below(8))};
          break;
        case 1:  // overwrite a byte
          if (at < bytes.size()) bytes[at] = random_byte();
          break;
        case 2: {  // insert bytes
          std::vector<std::byte> extra(1 + below(16));
          for (auto& b : extra) b = random_byte();
          bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), extra.begin(), extra.end());
          break;
        }
        case 3: {  // delete a range
          const size_t n = std::min(bytes.size() - std::min(at, bytes.size()), 1 + below(16));
          bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at),
                      bytes.begin() + static_cast<ptrdiff_t>(at + n));
          break;
        }
        case 4:  // truncate
          bytes.resize(at);
          break;
        case 5: {  // plant an extreme 32-bit value (lengths and counts)
          static constexpr uint32_t kValues[] = {0,       1,          0x7F,       0x80,      0xFFFF,
                                                 0x10000, 0x7FFFFFFF, 0xFFFFFFFF, 104857601, 65537};
          const uint32_t v = kValues[below(std::size(kValues))];
          if (at + 4 <= bytes.size()) std::memcpy(bytes.data() + at, &v, 4);
          break;
        }
        case 6:  // plant a long varint
          if (at + 5 <= bytes.size()) {
            for (size_t k = 0; k < 4; ++k) bytes[at + k] = std::byte{0xFF};
            bytes[at + 4] = std::byte{0x0F};
          }
          break;
      }
    }
    return bytes;
  }

 private:
  std::byte random_byte() { return static_cast<std::byte>(below(256)); }
  std::mt19937_64 rng_;
};

VellManifest rich_manifest() {
  VellManifest m;
  m.nodes = {{8192, 12, SegmentType::IndexMetadata}, {16384, 3, SegmentType::MultiVectors}};
  m.max_node_id = 300;
  m.deleted.add(3);
  m.deleted.addRange(100, 200);
  for (uint32_t v = 70000; v < 75000; v += 1) m.deleted.add(v);
  m.deleted.runOptimize();
  m.id_to_index = {{"alpha", 0}, {"beta", 1}, {"γ", 300}};
  m.index_to_id = {{0, "alpha"}, {1, "beta"}, {300, "γ"}};
  m.metadata = {{0, R"({"k":1})"}, {300, R"({"tags":["a","b"]})"}};
  m.metadata_index = ByteBuffer(9, std::byte{4});
  m.config = {{"count", 3}, {"dimensions", 4}, {"metric", 1}};
  m.sparse_index_bytes = ByteBuffer{};
  return m;
}

// Uses whatever a reader returned, so that a bad value the reader let through
// surfaces under the sanitizers.
void touch(const VellManifest& m) {
  uint64_t sum = m.deleted.cardinality();
  for (BitmapCursor c(m.deleted); c.has_value(); c.advance()) sum += c.value();
  for (const auto& [id, slot] : m.id_to_index) sum += id.size() + slot;
  for (const auto& [slot, json] : m.metadata) sum += json.size() + slot;
  EXPECT_GE(sum + 1, 1u);
  EXPECT_EQ(decode_manifest(encode_manifest(m)).has_value(), true);
}

TEST(ReaderFuzz, CompactEncodingReaders) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  const ByteBuffer manifest = encode_manifest(rich_manifest());
  const ByteBuffer bitmap = encode_portable_bitmap(rich_manifest().deleted);
  Mutator mutator(kSeed);
  CapAllocations cap;
  int accepted = 0;
  for (int i = 0; i < kMutationsPerReader; ++i) {
    auto decoded = decode_manifest(mutator.mutate(manifest));
    if (decoded) {
      ++accepted;
      touch(*decoded);
    }
    auto bits = decode_portable_bitmap(mutator.mutate(bitmap));
    if (bits) {
      Bitmap copy = *bits;
      copy.runOptimize();
      EXPECT_EQ(copy.cardinality(), bits->cardinality());
      EXPECT_TRUE(bits->contains(bits->isEmpty() ? 0 : bits->minimum()) || bits->isEmpty());
    }
  }
  EXPECT_GT(accepted, 0);  // some mutations keep the bytes valid
}

// A main file built around `manifest_bytes`, with valid checksums, so that
// mutations of the manifest reach its decoder.
ByteBuffer main_file_with(std::span<const std::byte> manifest_bytes) {
  ByteBuffer file(8192, std::byte{0});
  const auto page = encode_vell_header(VellHeader{});
  std::memcpy(file.data(), page.data(), page.size());
  put_u32(file, static_cast<uint32_t>(manifest_bytes.size()));
  put_u32(file, crc32(manifest_bytes));
  file.insert(file.end(), manifest_bytes.begin(), manifest_bytes.end());
  const auto footer = encode_vell_footer({8192, file.size()});
  file.insert(file.end(), footer.begin(), footer.end());
  return file;
}

TEST(ReaderFuzz, MainFileReader) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  const ByteBuffer manifest = encode_manifest(rich_manifest());
  const ByteBuffer valid = main_file_with(manifest);
  Mutator mutator(kSeed + 1);
  CapAllocations cap;
  int opened = 0;
  for (int i = 0; i < kMutationsPerReader; ++i) {
    MemFs mem;
    // Half the inputs are damaged anywhere; half only inside the manifest,
    // with checksums fixed so the decoder sees them.
    mem.set_contents("/x.vell",
                     i % 2 == 0 ? mutator.mutate(valid) : main_file_with(mutator.mutate(manifest)));
    auto vell = VellFile::open(mem, "/x.vell");
    if (!vell) {
      EXPECT_FALSE(vell.error().message().empty());
      continue;
    }
    ++opened;
    touch(vell->manifest());
    for (const NodeLocation& node : vell->manifest().nodes) {
      auto segment = vell->read_segment(node);
      if (segment) {
        EXPECT_EQ(segment->size(), node.length);
      }
    }
  }
  EXPECT_GT(opened, 0);
}

// Gives every entry the mutation left framed a valid data checksum and, when
// it is of the checked kind, a valid header check, so that the checks behind
// them (types, lengths, timestamps, payloads) are reached too.
void reseal_log(std::vector<std::byte>& bytes) {
  for (size_t at = 0; bytes.size() - at >= kWalHeaderSize;) {
    uint32_t length;
    std::memcpy(&length, bytes.data() + at + 12, 4);
    if (length > bytes.size() - at - kWalHeaderSize) break;
    const uint32_t checksum =
        length == 0 ? 0 : crc32(std::span(bytes).subspan(at + kWalHeaderSize, length));
    std::memcpy(bytes.data() + at + 16, &checksum, 4);
    if ((std::to_integer<uint8_t>(bytes[at + 1]) & kWalFlagChecked) != 0) {
      const uint16_t check = wal_header_check(
          std::span<const std::byte, kWalHeaderSize>(bytes.data() + at, kWalHeaderSize));
      std::memcpy(bytes.data() + at + 2, &check, 2);
    }
    at += kWalHeaderSize + length;
  }
}

TEST(ReaderFuzz, LogReader) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  ByteBuffer valid;
  {
    MemFs mem;
    auto wal = Wal::open(mem, "/x.wal");
    ASSERT_TRUE(wal);
    const std::vector<float> vector{1, 2, 3};
    ASSERT_TRUE(wal->append(*WalEntry::insert_node("a", vector, R"({"k":1})")));
    ASSERT_TRUE(wal->append(*WalEntry::delete_node("a")));
    ASSERT_TRUE(wal->append(WalEntry::checkpoint()));
    ASSERT_TRUE(wal->append(*WalEntry::insert_edge("a", "b", "t", 0.5f, "{}")));
    ASSERT_TRUE(wal->append(*WalEntry::delete_edge("a", "b", "t")));
    ASSERT_TRUE(wal->append(*WalEntry::insert_node("b", vector, "")));
    const std::vector<uint32_t> dims{4, 70000};
    const std::vector<float> weights{0.5f, 2.0f};
    ASSERT_TRUE(wal->append(*WalEntry::insert_sparse("c", vector, "", true, dims, weights)));
    ASSERT_TRUE(wal->append(*WalEntry::insert_node_with_text("d", vector, "", "some words")));
    const std::vector<float> tokens{1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(wal->append(*WalEntry::insert_multi_vector("e", tokens, 3, R"({"m":2})")));
    valid = mem.contents("/x.wal");
  }
  ByteBuffer meta;
  for (uint64_t word : {0, 7, 0, 2}) put_u64(meta, word);
  Mutator mutator(kSeed + 2);
  CapAllocations cap;
  int replayed = 0;
  for (int i = 0; i < kMutationsPerReader; ++i) {
    MemFs mem;
    auto log = mutator.mutate(valid);
    if (i % 2 == 0) reseal_log(log);
    mem.set_contents("/x.wal", log);
    if (i % 3 == 0) mem.set_contents("/x.wal.meta", mutator.mutate(meta));
    if (i % 3 == 1) mem.set_contents("/x.wal.meta", meta);
    auto wal = Wal::open(mem, "/x.wal");
    if (!wal) continue;
    auto pending = wal->pending_entries();
    ASSERT_TRUE(pending) << pending.error().message();
    for (const WalEntry& entry : *pending) {
      ASSERT_TRUE(entry.verify());
      switch (entry.type) {
        case WalEntryType::InsertNode:
        case WalEntryType::InsertNodeWithText:
          if (auto p = parse_wal_insert_entry(entry)) {
            EXPECT_LE(p->vector.size(), entry.data.size());
            EXPECT_LE(p->text.value_or("").size(), entry.data.size());
          }
          break;
        case WalEntryType::DeleteNode:
          (void)parse_wal_delete(entry.data);
          break;
        case WalEntryType::InsertSparse:
          if (auto p = parse_wal_insert_sparse(entry.data)) {
            EXPECT_EQ(p->sparse_indices.size(), p->sparse_values.size());
          }
          break;
        case WalEntryType::InsertMultiVector:
          if (auto p = parse_wal_insert_multi_vector(entry.data)) {
            EXPECT_LE(p->tokens.size(), entry.data.size());
            if (p->token_dim != 0) {
              EXPECT_EQ(p->tokens.size() % p->token_dim, 0u);
            }
          }
          break;
        case WalEntryType::InsertEdge:
          (void)parse_wal_insert_edge(entry.data);
          break;
        case WalEntryType::DeleteEdge:
          (void)parse_wal_delete_edge(entry.data);
          break;
        case WalEntryType::Checkpoint:
          break;
      }
    }
    ++replayed;
    // Whatever the log held, an entry appended after opening is replayed
    // next time: nothing is appended behind garbage.
    ASSERT_TRUE(wal->append_and_sync(*WalEntry::delete_node("marker")));
    auto again = Wal::open(mem, "/x.wal");
    ASSERT_TRUE(again) << again.error().message();
    auto after = again->pending_entries();
    ASSERT_TRUE(after);
    ASSERT_FALSE(after->empty());
    EXPECT_EQ(parse_wal_delete(after->back().data)->id, "marker");
  }
  EXPECT_GT(replayed, 0);
}

// Mutations keep their checksum valid half of the time, so the field
// checks behind the checksum are reached too.
TEST(ReaderFuzz, RecordsSnapshotReader) {
  RecordsSnapshot snapshot;
  for (uint32_t i = 0; i < 40; ++i) snapshot.id_to_slot.emplace_back(fmt::format("id{}", i), i);
  snapshot.deleted.addRange(40, 60);
  for (uint32_t i = 0; i < 40; i += 3) snapshot.metadata[i] = R"({"n":1})";
  snapshot.dirty_since_flush.addRange(10, 20);
  snapshot.slot_count = 60;
  const auto good = encode_records_snapshot(snapshot);
  CapAllocations cap;
  Mutator mutator(kSeed + 3);
  for (int i = 0; i < kMutationsPerReader; ++i) {
    auto bytes = mutator.mutate(good);
    if (bytes.size() >= 4 && mutator.below(2) == 0) {
      const uint32_t crc = crc32(std::span(bytes).first(bytes.size() - 4));
      std::memcpy(bytes.data() + bytes.size() - 4, &crc, 4);
    }
    auto decoded = decode_records_snapshot(bytes);
    if (decoded) {
      uint64_t sum = decoded->deleted.cardinality() + decoded->slot_count;
      for (const auto& [id, slot] : decoded->id_to_slot) sum += id.size() + slot;
      EXPECT_GE(sum + 1, 1u);
    }
  }
}

// Segment files: a mutated file is refused by its checksum, so half of the
// mutants get a valid checksum again and reach the header, layout and
// auxiliary-block checks behind it.
TEST(ReaderFuzz, SegmentFileReader) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  constexpr size_t kDim = 6;
  hnsw::HNSWParams params;
  params.m = 4;
  params.ef_construction = 16;
  auto index = hnsw::HNSWIndex::create(kDim, params, Metric::L2);
  ASSERT_TRUE(index);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 40; ++i) {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    ASSERT_TRUE(index->insert(v));
    slots.push_back(i);
  }
  const FrozenSegment segment =
      FrozenSegment::create(std::move(*index), slots, 3, FrozenSegment::NodeOrder::Keep);
  MemFs fs;
  ASSERT_TRUE(fs.create_dirs("/s"));
  ASSERT_TRUE(segment.save(fs, "/s/segment_3.bin"));
  const auto good = fs.contents("/s/segment_3.bin");
  CapAllocations cap;
  Mutator mutator(kSeed + 5);
  int loaded = 0;
  for (int i = 0; i < kMutationsPerReader; ++i) {
    auto bytes = mutator.mutate(good);
    if (bytes.size() >= kSegmentTrailerBytes && mutator.below(2) == 0) {
      const size_t body = bytes.size() - kSegmentTrailerBytes;
      std::memcpy(bytes.data() + body, "VSCK", 4);
      const uint32_t crc = crc32(std::span(bytes).first(body));
      std::memcpy(bytes.data() + body + 4, &crc, 4);
    }
    fs.set_contents("/s/segment_3.bin", std::move(bytes));
    auto read = FrozenSegment::load_mmap(fs, "/s/segment_3.bin");
    if (read) {
      ++loaded;
      EXPECT_LE(read->index.len(), good.size());
    }
  }
  EXPECT_GT(loaded, 0);
}

// The stored metadata index: whatever it decodes to must be usable by
// every operation of the index and its filters.
TEST(ReaderFuzz, MetadataIndexReader) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  MetadataIndex index;
  for (uint32_t slot = 0; slot < 300; ++slot) {
    Json m = {{"s", fmt::format("t{}", slot % 7)}, {"b", slot % 3 == 0}, {"n", slot % 11}};
    if (slot % 4 == 0) m["f"] = slot * 0.5;
    if (slot % 9 == 0) m["big"] = (uint64_t{1} << 60) + slot;
    index.index_json(slot, m);
  }
  const auto good = *metadata_index_to_bytes(index);
  const std::vector<MetadataFilter> filters = {
      filter::Eq{"s", Json("t3")}, filter::Eq{"b", Json(true)},
      filter::Gte{"n", 3.0},       filter::Lt{"f", 40.0},
      filter::Eq{"n", Json(4)},    filter::Eq{"f", Json(2.0)},
      filter::Gt{"big", 0.0},      filter::In{"s", {Json("t1"), Json("t9")}}};
  CapAllocations cap;
  Mutator mutator(kSeed + 4);
  int accepted = 0;
  for (int i = 0; i < kMutationsPerReader; ++i) {
    auto decoded = metadata_index_from_bytes(mutator.mutate(good));
    if (!decoded) {
      EXPECT_FALSE(decoded.error().message().empty());
      continue;
    }
    ++accepted;
    for (const MetadataFilter& f : filters) {
      if (auto answer = f.evaluate_candidates(*decoded)) {
        EXPECT_GE(answer->slots.cardinality() + 1, 1u);
      }
    }
    decoded->remove(3, Json{{"s", "t3"}, {"b", true}, {"n", 3}, {"f", 1.5}});
    decoded->index_json(3, Json{{"s", "new"}, {"n", 2.5}});
    auto again = metadata_index_to_bytes(*decoded);
    ASSERT_TRUE(again);
    EXPECT_TRUE(metadata_index_from_bytes(*again)) << "an index must read back its own bytes";
  }
  EXPECT_GT(accepted, 0);
}

TEST(ReaderFuzz, EdgeStoreReader) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  EdgeStore store;
  for (int i = 0; i < 60; ++i) {
    Edge edge{fmt::format("n{}", i % 17), fmt::format("n{}", (i * 7) % 23), i % 3 ? "cites" : "",
              0.5f * static_cast<float>(i), std::nullopt};
    if (i % 4 == 0) edge.metadata = Json{{"page", i}, {"tags", {"a", "b"}}};
    store.add_edge(std::move(edge));
  }
  const auto good = *store.to_bytes();
  CapAllocations cap;
  Mutator mutator(kSeed + 5);
  for (int i = 0; i < kMutationsPerReader; ++i) {
    auto decoded = EdgeStore::from_bytes(mutator.mutate(good));
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind(), ErrorKind::Corruption);
      continue;
    }
    // What loads is a consistent graph: it answers, changes and re-encodes.
    const auto edges = decoded->all_edges();
    ASSERT_EQ(edges.size(), decoded->edge_count());
    if (!edges.empty()) {
      EXPECT_LE(decoded->traverse(edges[0].from_id, EdgeDirection::Both, 3, std::nullopt).size(),
                decoded->node_ids().size());
      decoded->remove_all_for(edges[0].to_id);
    }
    auto again = decoded->to_bytes();
    ASSERT_TRUE(again);
    auto reloaded = EdgeStore::from_bytes(*again);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->edge_count(), decoded->edge_count());
  }
}

// The stored sparse index: whatever it decodes to must take every
// operation of the index and read back its own bytes.
TEST(ReaderFuzz, SparseIndexReader) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  SparseIndex index;
  for (uint32_t slot = 0; slot < 200; ++slot) {
    std::vector<std::pair<uint32_t, float>> pairs;
    for (uint32_t j = 0; j < 5; ++j) pairs.emplace_back((slot * 7 + j * 13) % 97, 0.25f * j);
    index.insert(slot, *SparseVector::from_pairs(pairs));
  }
  const auto good = index.to_bytes();
  const SparseVector query = *SparseVector::from_pairs({{3, 1.0f}, {13, 0.5f}, {50, 2.0f}});
  ASSERT_TRUE(SparseIndex::from_bytes(good));
  CapAllocations cap;
  Mutator mutator(kSeed + 6);
  // Nearly every mutation is refused (the postings must agree with the
  // vectors, weights bit for bit); what is accepted must be usable.
  for (int i = 0; i < kMutationsPerReader; ++i) {
    auto decoded = SparseIndex::from_bytes(mutator.mutate(good));
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind(), ErrorKind::Corruption);
      EXPECT_FALSE(decoded.error().message().empty());
      continue;
    }
    (void)decoded->search(query, 10);
    decoded->remove(3);
    decoded->remap_slot(4, 400);
    decoded->insert(5, query);
    EXPECT_TRUE(SparseIndex::from_bytes(decoded->to_bytes()))
        << "an index must read back its own bytes";
  }
}

// The token blobs of a multi-vector store: whatever reads back must keep
// every document inside the stored tokens, so scoring never reads past them.
TEST(ReaderFuzz, TokenStorageReader) {
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  constexpr size_t kDim = 4;
  MultiVecStorage storage(kDim);
  std::vector<float> values;
  for (uint32_t slot = 0; slot < 30; ++slot) {
    values.assign((slot % 5) * kDim, 0.25f * static_cast<float>(slot));
    ASSERT_TRUE(storage.put(slot, {values, kDim}));
  }
  const ByteBuffer tokens = storage.vectors_to_bytes();
  const ByteBuffer offsets = storage.offsets_to_bytes();
  const std::vector<float> query(2 * kDim, 1.0f);
  CapAllocations cap;
  Mutator mutator(kSeed + 7);
  int accepted = 0;
  for (int i = 0; i < kMutationsPerReader; ++i) {
    const bool mutate_offsets = mutator.below(2) == 0;
    const ByteBuffer t = mutate_offsets ? tokens : mutator.mutate(tokens);
    const ByteBuffer o = mutate_offsets ? mutator.mutate(offsets) : offsets;
    auto decoded = MultiVecStorage::from_bytes(t, o, kDim);
    if (!decoded) {
      EXPECT_FALSE(decoded.error().message().empty());
      continue;
    }
    ++accepted;
    for (uint32_t slot = 0; slot < decoded->slot_count(); ++slot) {
      const auto document = decoded->get_tokens(slot);
      ASSERT_TRUE(document);
      (void)maxsim({query, kDim}, *document);
    }
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace vellox
