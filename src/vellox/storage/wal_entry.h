// Log entries and their payloads: builders that refuse at write time what
// the reader would refuse, and payload parsers that check every length
// against the bytes present and its limit before allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellox/common/result.h"
#include "vellox/storage/wal_format.h"

namespace vellox {

struct WalEntry {
  WalEntryType type = WalEntryType::Checkpoint;
  uint64_t timestamp = 0;  // given by Wal::append
  uint32_t checksum = 0;
  std::vector<std::byte> data;

  // Each builder computes the checksum. They fail with ErrorKind::
  // InvalidArgument and the reader's message when a value exceeds its
  // limit ("ID length {} exceeds maximum {}", "Vector dimension {} exceeds
  // maximum {}", "Metadata length {} exceeds maximum {}", "Edge metadata
  // length {} exceeds maximum {}") or an id is not UTF-8. An empty
  // `metadata_json` is logged as "no metadata".
  static Result<WalEntry> insert_node(std::string_view id, std::span<const float> vector,
                                      std::string_view metadata_json);
  // insert_node() with the record's text, refused above kMaxWalTextLength
  // ("Text length {} exceeds maximum {}") or when not UTF-8.
  static Result<WalEntry> insert_node_with_text(std::string_view id, std::span<const float> vector,
                                                std::string_view metadata_json,
                                                std::string_view text);
  static Result<WalEntry> delete_node(std::string_view id);
  // A multi-vector document: `tokens` holds token_dim floats per token.
  // Also fails when the entry would exceed kMaxWalEntryDataLen ("Document
  // of {} bytes exceeds the log's entry limit of {} bytes").
  static Result<WalEntry> insert_multi_vector(std::string_view id, std::span<const float> tokens,
                                              size_t token_dim, std::string_view metadata_json);
  // A record written with its sparse vector (`sparse_only`: its dense
  // vector is a placeholder). Refused when the entry would outgrow the
  // reader's limit.
  static Result<WalEntry> insert_sparse(std::string_view id, std::span<const float> vector,
                                        std::string_view metadata_json, bool sparse_only,
                                        std::span<const uint32_t> sparse_indices,
                                        std::span<const float> sparse_values);
  static Result<WalEntry> insert_edge(std::string_view from_id, std::string_view to_id,
                                      std::string_view edge_type, float weight,
                                      std::string_view metadata_json);
  static Result<WalEntry> delete_edge(std::string_view from_id, std::string_view to_id,
                                      std::string_view edge_type);
  static WalEntry checkpoint();

  // Recomputes the data's CRC-32 and compares it with `checksum`.
  bool verify() const;
  // Header and data as written to the log; `more_follow` marks every entry
  // of a write but its last.
  std::vector<std::byte> encode(bool more_follow = false) const;
};

// The header check stored in bytes 2..3 of a log entry header.
uint16_t wal_header_check(std::span<const std::byte, kWalHeaderSize> header);

struct WalInsertData {
  std::string id;
  std::vector<float> vector;
  std::string metadata;             // compact JSON text; empty means none
  std::optional<std::string> text;  // InsertNodeWithText only
};
struct WalInsertMultiVectorData {
  std::string id;
  uint32_t token_dim = 0;
  std::vector<float> tokens;  // token_dim floats per token
  std::string metadata;       // compact JSON text; empty means none
};
struct WalInsertSparseData {
  WalInsertData record;
  bool sparse_only = false;
  std::vector<uint32_t> sparse_indices;
  std::vector<float> sparse_values;
};
struct WalDeleteData {
  std::string id;
};
struct WalInsertEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 0;
  std::string metadata;  // empty means none
};
struct WalDeleteEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
};

// Payload parsers. Failures are ErrorKind::Corruption: the limit messages
// above, "failed to fill whole buffer" when the data ends early, and
// "stream did not contain valid UTF-8" for a bad string.
Result<WalInsertData> parse_wal_insert(std::span<const std::byte> data);
Result<WalInsertMultiVectorData> parse_wal_insert_multi_vector(std::span<const std::byte> data);
Result<WalInsertData> parse_wal_insert_with_text(std::span<const std::byte> data);
// The record of an InsertNode or InsertNodeWithText entry.
Result<WalInsertData> parse_wal_insert_entry(const WalEntry& entry);
// Also refuses sparse dimensions out of order and non-finite weights.
Result<WalInsertSparseData> parse_wal_insert_sparse(std::span<const std::byte> data);
Result<WalDeleteData> parse_wal_delete(std::span<const std::byte> data);
Result<WalInsertEdgeData> parse_wal_insert_edge(std::span<const std::byte> data);
Result<WalDeleteEdgeData> parse_wal_delete_edge(std::span<const std::byte> data);

}  // namespace vellox
