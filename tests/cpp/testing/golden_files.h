// The golden files under tests/data: one small example of every format this
// version writes, each written by its production writer from fixed inputs.
// tests/data/README.md says what each file holds and how to regenerate them.
#pragma once

#include <string>
#include <vector>

#include "vellox/common/fs.h"
#include "vellox/common/result.h"

namespace vellox::test_support {

// The files' paths relative to the golden directory.
inline constexpr const char* kGoldenMainFile = "db.vell";
inline constexpr const char* kGoldenLog = "db.wal";
inline constexpr const char* kGoldenLogMeta = "db.wal.meta";
inline constexpr const char* kGoldenRecordsSnapshot = "db.records";
inline constexpr const char* kGoldenVectorsFile = "db.vecs";
inline constexpr const char* kGoldenMetadataIndex = "metadata_index.bin";
inline constexpr const char* kGoldenFloatSegment = "db.segments/segment_1.bin";
inline constexpr const char* kGoldenSq8Segment = "db.segments/segment_2.bin";
inline constexpr const char* kGoldenManifest = "db.segments/manifest.json";
inline constexpr const char* kGoldenPendingMerge = "db.segments/pending_merge.meta";
// A store that compaction renumbered into the vectors file of generation 1.
inline constexpr const char* kGoldenCompactedMainFile = "compacted.vell";
inline constexpr const char* kGoldenCompactedVectorsFile = "compacted.vecs.1";
inline constexpr const char* kGoldenCompactedPendingMerge = "compacted.segments/pending_merge.meta";
// A log of the entries that carry a record's text or sparse vector.
inline constexpr const char* kGoldenTextSparseLog = "text_sparse.wal";
// A store with sparse vectors, one record sparse-only, and its vectors file.
inline constexpr const char* kGoldenSparseMainFile = "sparse.vell";
inline constexpr const char* kGoldenSparseVectorsFile = "sparse.vecs";
// A store with edges, one of them to an id that is not a record.
inline constexpr const char* kGoldenEdgesMainFile = "edges.vell";
inline constexpr const char* kGoldenEdgesVectorsFile = "edges.vecs";

// Every golden file, in the order above.
std::vector<std::string> golden_file_names();

// Writes every golden file into `dir` (created if missing), replacing what
// is there. The same inputs give the same bytes, except the metadata index,
// whose fields come in hash map order.
Status write_golden_files(FileSystem& fs, const std::string& dir);

}  // namespace vellox::test_support
