// Segment files: byte layout, round trips on both file systems, and damaged
// files that must fail with their exact message instead of crashing.
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/common/crc32.h"
#include "vellox/common/mem_fs.h"
#include "vellox/segments/segment.h"
#include "vellox/segments/segment_file.h"

namespace vellox {
namespace {

constexpr size_t kDim = 8;

std::vector<std::vector<float>> random_vectors(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
  for (auto& v : out)
    for (auto& x : v) x = normal(rng);
  return out;
}

// A frozen segment of n nodes whose node i stands for slot 1000 + i.
FrozenSegment make_segment(size_t n, Metric metric = Metric::Cosine, uint64_t id = 7) {
  hnsw::HNSWParams params;
  params.m = 4;
  params.ef_construction = 32;
  auto index = hnsw::HNSWIndex::create(kDim, params, metric);
  EXPECT_TRUE(index);
  std::vector<uint32_t> slots;
  for (const auto& v : random_vectors(n, 3)) {
    EXPECT_TRUE(index->insert(v));
    slots.push_back(static_cast<uint32_t>(1000 + slots.size()));
  }
  return FrozenSegment::create(std::move(*index), slots, id, FrozenSegment::NodeOrder::Keep);
}

std::vector<std::pair<uint32_t, float>> answers(const FrozenSegment& segment) {
  std::vector<std::pair<uint32_t, float>> out;
  for (const auto& query : random_vectors(5, 11)) {
    auto hits = segment.index.search(query, 10, 40);
    for (const auto& hit : hits) out.emplace_back(hit.slot, hit.distance);
  }
  return out;
}

void expect_same_graph(const FrozenSegment& a, const FrozenSegment& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.slots, b.slots);
  EXPECT_EQ(a.index.entry_point(), b.index.entry_point());
  EXPECT_EQ(a.index.distance_function(), b.index.distance_function());
  EXPECT_EQ(a.index.params().m, b.index.params().m);
  const auto& sa = a.index.storage();
  const auto& sb = b.index.storage();
  ASSERT_EQ(sa.len(), sb.len());
  EXPECT_TRUE(std::equal(sa.as_bytes().begin(), sa.as_bytes().end(), sb.as_bytes().begin()));
  EXPECT_TRUE(std::equal(sa.norms().begin(), sa.norms().begin() + sa.len(), sb.norms().begin()));
  EXPECT_EQ(sa.upper_neighbors().size(), sb.upper_neighbors().size());
  for (const auto& [node, lists] : sa.upper_neighbors()) {
    ASSERT_TRUE(sb.upper_neighbors().contains(node));
    EXPECT_EQ(sb.upper_neighbors().at(node), lists);
  }
  EXPECT_EQ(answers(a), answers(b));
}

// The graph parameter field of the header, in the compact encoding: m and
// ef_construction as varints, ml as f32 bits, seed as a varint, max_level as
// one byte. Trailing bytes are not read; every strict prefix is cut short.
TEST(SegmentHeader, GraphParametersAreByteExactAndIgnoreTrailingBytes) {
  hnsw::HNSWParams params;
  params.m = 16;
  params.ef_construction = 200;
  params.ml = 0.5f;
  params.seed = 300;
  params.max_level = 16;
  const auto bytes = encode_segment_params(params);
  const std::vector<std::byte> expected = {
      std::byte{0x10}, std::byte{0xC8}, std::byte{0x01}, std::byte{0x00}, std::byte{0x00},
      std::byte{0x00}, std::byte{0x3F}, std::byte{0xAC}, std::byte{0x02}, std::byte{0x10}};
  EXPECT_EQ(bytes, expected);
  auto with_garbage = bytes;
  with_garbage.push_back(std::byte{0xEE});
  auto decoded = decode_segment_params(with_garbage);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->m, 16u);
  EXPECT_EQ(decoded->ef_construction, 200u);
  EXPECT_EQ(decoded->ml, 0.5f);
  EXPECT_EQ(decoded->seed, 300u);
  EXPECT_EQ(decoded->max_level, 16);
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto cut = decode_segment_params(std::span(bytes).first(n));
    ASSERT_FALSE(cut) << n;
    EXPECT_EQ(cut.error().message(),
              "Serialization error: Hit the end of buffer, expected more data");
  }
}

TEST(SegmentFile, RoundTripsOnBothFileSystems) {
  const auto temp = std::filesystem::temp_directory_path() /
                    ("vellox_segment_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(temp);
  MemFs mem;
  ASSERT_TRUE(mem.create_dirs("/d"));
  struct Case {
    FileSystem* fs;
    std::string path;
  };
  for (const Case& c :
       {Case{&mem, "/d/segment_7.bin"}, Case{&posix_fs(), (temp / "segment_7.bin").string()}}) {
    // 12 000 nodes fill more than one piece of the parallel checksum.
    for (const size_t n : {0u, 1u, 300u, 12000u}) {
      SCOPED_TRACE(c.path + " n=" + std::to_string(n));
      const FrozenSegment original = make_segment(n);
      ASSERT_TRUE(original.save(*c.fs, c.path));
      EXPECT_FALSE(*c.fs->exists(c.path + ".tmp"));
      auto loaded = FrozenSegment::load_mmap(*c.fs, c.path);
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->index.storage().is_mapped(), n > 0);
      if (n > 0) {
        expect_same_graph(original, *loaded);
      } else {
        EXPECT_EQ(loaded->index.len(), 0u);
      }
    }
  }
  std::filesystem::remove_all(temp);
}

TEST(SegmentFile, HeaderBytesAreFixed) {
  MemFs mem;
  ASSERT_TRUE(mem.create_dirs("/d"));
  ASSERT_TRUE(make_segment(0, Metric::L2, 5).save(mem, "/d/s.bin"));
  const auto bytes = mem.contents("/d/s.bin");
  // magic, version 2, id 5, no entry point, metric (L2: one varint 0),
  // parameters (m 4, ef 32, ml, seed 42, max_level 8), seven layout values
  // of an empty 8-d M=4 graph, zero padding to 128, an empty node block
  // and then the auxiliary length.
  const std::vector<uint8_t> header = {
      'V', 'E', 'S', 'E', 'G', 0,  0,    0,    2,    0,    0,  0, 5,  0, 0, 0, 0, 0, 0, 0,  // id
      0,                                                                        // no entry
      1,   0,   0,   0,   0,                                                    // metric
      8,   0,   0,   0,   4,   32, 0x3B, 0xAA, 0xB8, 0x3E, 42, 8,               // params
      0,   0,   0,   0,   128, 0,  0,    0,    4,    0,    0,  0, 36, 0, 0, 0,  // len .. vector
      68,  0,   0,   0,   8,   0,  0,    0,    8,    0,    0,  0};              // .. max_neighbors
  ASSERT_GE(bytes.size(), 128u + 8u);
  for (size_t i = 0; i < header.size(); ++i) {
    EXPECT_EQ(static_cast<uint8_t>(bytes[i]), header[i]) << "byte " << i;
  }
  for (size_t i = header.size(); i < 128; ++i) EXPECT_EQ(bytes[i], std::byte{0}) << "byte " << i;
  uint64_t aux_len;
  std::memcpy(&aux_len, bytes.data() + 128, 8);
  EXPECT_EQ(aux_len, 63u);
  // The checksum trailer ends the file: "VSCK" and the CRC-32 of the 199
  // bytes before it.
  ASSERT_EQ(bytes.size(), 128u + 8u + 63u + 8u);
  const std::vector<uint8_t> trailer = {'V', 'S', 'C', 'K', 0x40, 0xC8, 0x68, 0x10};
  for (size_t i = 0; i < trailer.size(); ++i) {
    EXPECT_EQ(static_cast<uint8_t>(bytes[199 + i]), trailer[i]) << "trailer byte " << i;
  }
}

// The file of `segment` with the version 1 layout: no padding, no
// auxiliary block.
std::vector<std::byte> as_version_1(const std::vector<std::byte>& v2) {
  ByteReader reader(v2, ShortInput::kNeedBytes);
  const auto header = parse_header(reader);
  EXPECT_TRUE(header);
  const size_t unpadded = 25 + 4 + 1 + 4 + 8 + 28;  // entry point, 1-byte metric, 8-byte params
  const size_t data = size_t{header->len} * header->node_size;
  std::vector<std::byte> out(unpadded + data);
  std::memcpy(out.data(), v2.data(), unpadded);
  std::memcpy(out.data() + unpadded, v2.data() + header->data_offset, data);
  out[8] = std::byte{1};
  return out;
}

// Files this version cannot verify are refused (their owner rebuilds the
// graph from the records), whatever else in them is intact.
TEST(SegmentFile, FilesWithoutAChecksumAreRefused) {
  MemFs mem;
  ASSERT_TRUE(mem.create_dirs("/d"));
  ASSERT_TRUE(make_segment(200).save(mem, "/d/a.bin"));
  const auto current = mem.contents("/d/a.bin");
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"version 1", as_version_1(current),
       "Storage error: Unsupported segment version: 1 (expected 2)"},
      {"version 2 without a trailer",
       std::vector<std::byte>(current.begin(), current.end() - kSegmentTrailerBytes),
       "Storage error: Segment file has no checksum (written by an earlier version)"},
  };
  for (const Case& c : cases) {
    mem.set_contents("/d/old.bin", c.bytes);
    auto loaded = FrozenSegment::load_mmap(mem, "/d/old.bin");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
  }
}

void put_u32(std::vector<std::byte>& bytes, size_t at, uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}
void put_u64(std::vector<std::byte>& bytes, size_t at, uint64_t value) {
  std::memcpy(bytes.data() + at, &value, 8);
}
// Stores the checksum of the damaged bytes, as a writer that produced them
// would: the checks behind the checksum must catch them on their own.
void reseal(std::vector<std::byte>& bytes) {
  const size_t at = bytes.size() - kSegmentTrailerBytes;
  put_u32(bytes, at + 4, crc32(std::span(bytes).first(at)));
}

TEST(SegmentFile, DamagedFilesFailWithTheirMessage) {
  MemFs mem;
  ASSERT_TRUE(mem.create_dirs("/d"));
  ASSERT_TRUE(make_segment(50).save(mem, "/d/good.bin"));
  const auto good = mem.contents("/d/good.bin");
  ByteReader reader(good, ShortInput::kNeedBytes);
  const SegmentHeader h = *parse_header(reader);
  const size_t data_end = h.data_offset + size_t{h.len} * h.node_size;
  const size_t aux = data_end + 8;     // start of the auxiliary block
  const size_t norms_count = aux + 3;  // after mode, trained, no parameters
  const size_t sums_count = norms_count + 8 + 50 * 4;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> damage;
    std::string message;
    bool resealed = false;
  };
  const std::vector<Case> cases = {
      // A flipped bit in a stored vector leaves a well-formed file: only the
      // checksum tells.
      {"vector bit", [&](auto& b) { b[h.data_offset + h.vector_offset + 1] ^= std::byte{0x10}; },
       "Storage error: Invalid segment: checksum mismatch"},
      {"auxiliary bit", [&](auto& b) { b[aux + 20] ^= std::byte{1}; },
       "Storage error: Invalid segment: checksum mismatch"},
      {"trailer magic", [](auto& b) { b[b.size() - 8] = std::byte{'X'}; },
       "Storage error: Invalid segment: checksum trailer magic is missing"},
      {"byte after the trailer", [](auto& b) { b.push_back(std::byte{0}); },
       fmt::format("Storage error: Invalid segment: {} bytes, but its checksum trailer ends at {}",
                   good.size() + 1, good.size())},
      {"magic", [](auto& b) { b[0] = std::byte{'X'}; },
       "Storage error: Invalid segment magic: [88, 69, 83, 69, 71, 0, 0, 0]"},
      {"version 3", [](auto& b) { put_u32(b, 8, 3); },
       "Storage error: Unsupported segment version: 3 (expected 2)"},
      {"one byte short", [&](auto& b) { b.resize(data_end - 1); },
       fmt::format("Storage error: File too small: {} bytes, need {} bytes (data_offset={}, "
                   "data_size={})",
                   data_end - 1, data_end, h.data_offset, data_end - h.data_offset)},
      {"auxiliary length", [&](auto& b) { put_u64(b, data_end, (uint64_t{1} << 30) + 1); },
       "Storage error: Auxiliary data too large: 1073741825 bytes (max 1073741824)"},
      {"norms count", [&](auto& b) { put_u64(b, norms_count, 2000000000); },
       "Storage error: Failed to deserialize auxiliary data: Norms length 2000000000 exceeds "
       "safety cap",
       true},
      {"sums count", [&](auto& b) { put_u64(b, sums_count, 1000000001); },
       "Storage error: Failed to deserialize auxiliary data: SQ8 sums length 1000000001 exceeds "
       "safety cap",
       true},
      {"metric length", [](auto& b) { put_u32(b, 25, 4097); },
       "Storage error: Distance function data too large: 4097 bytes (max 4096)"},
      {"entry point", [](auto& b) { put_u32(b, 21, 50); },
       "Storage error: Invalid segment: entry point 50 for 50 nodes", true},
      {"neighbour id", [&](auto& b) { put_u32(b, h.data_offset + 4, 1u << 30); },
       "Storage error: Invalid segment: node 0 links to node 1073741824 of 50", true},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    if (c.resealed) reseal(bytes);
    mem.set_contents("/d/bad.bin", bytes);
    auto loaded = FrozenSegment::load_mmap(mem, "/d/bad.bin");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace vellox
