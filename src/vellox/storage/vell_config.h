// Keys of the main file's configuration map (manifest field `config`, string
// -> u64). Readers look up the keys they know and skip every other one, so a
// key can be added without changing the format.
#pragma once

namespace vellox {

// Written by every rewrite from the current state.
inline constexpr const char* kConfigCount = "count";
inline constexpr const char* kConfigDimensions = "dimensions";
inline constexpr const char* kConfigHnswM = "hnsw_m";
inline constexpr const char* kConfigHnswEfConstruction = "hnsw_ef_construction";
inline constexpr const char* kConfigHnswEfSearch = "hnsw_ef_search";
inline constexpr const char* kConfigMetric = "metric";

// Set by the owner through put_config and carried by every rewrite.
inline constexpr const char* kConfigVecFile = "vec_file";  // 1 when the vectors file is in use
// Which vectors file holds the slots (file_names.h); absent in files written
// before compaction renumbered any store, and then 0.
inline constexpr const char* kConfigVecFileGeneration = "vec_file_generation";
inline constexpr const char* kConfigQuantization = "quantization";  // 1 for SQ8
inline constexpr const char* kConfigSegmentsGeneration = "segments_generation";
// How many record slots existed when the segments directory of that
// generation was saved: its graphs hold nodes for slots below it only.
// Files written before this key existed record it as "vec_slot_count".
inline constexpr const char* kConfigSegmentsSlotCount = "segments_slot_count";
inline constexpr const char* kConfigMuveraRepetitions = "muvera_repetitions";
inline constexpr const char* kConfigMuveraPartitionBits = "muvera_partition_bits";
inline constexpr const char* kConfigMuveraSeed = "muvera_seed";
inline constexpr const char* kConfigMuveraTokenDim = "muvera_token_dim";
inline constexpr const char* kConfigMuveraDProj = "muvera_d_proj";
inline constexpr const char* kConfigMuveraPoolFactor = "muvera_pool_factor";
inline constexpr const char* kConfigMuveraMaxTokens = "muvera_max_tokens";

// Counts the main file's generations: 1 for a newly created file, then one
// more per rewrite. Unlike modification times it never ties, so a side file
// that records the generation it was written against (the records snapshot)
// can be ordered against the main file exactly.
inline constexpr const char* kConfigCheckpointSequence = "checkpoint_sequence";
// The log's next timestamp when the owner prepared the rewrite: every log
// entry stamped below it is already contained in this main file. Replay
// skips those entries, so a crash between the rewrite and the log
// truncation applies nothing twice; and the log resumes its timestamps above
// it even if its meta file is lost.
inline constexpr const char* kConfigWalNextTimestamp = "wal_next_timestamp";
// How many vectors file slots this main file gives meaning to. The vectors
// file may be longer (a later checkpoint appended slots, or one was
// interrupted); readers ignore the slots past this count.
inline constexpr const char* kConfigVecSlotCount = "vec_slot_count";

}  // namespace vellox
