// The store's graph of edges between ids: its writes, logged before they
// change memory, and its restoration at open.
//
// A persistent store logs every edge change and syncs once per call (a batch
// of edges once for all). Memory changes only after the sync succeeded, so a
// call that fails leaves memory as it was; the log then refuses every later
// write until the store is reopened (wal.h), so the caller's answer, memory
// and the log agree.
//
// The main file holds the whole graph as of its last rewrite; the log holds
// the changes since. A records snapshot has no room for edges, so while the
// log holds edge changes a checkpoint rewrites the main file instead
// (persistence.cc), and emptying the log never drops one.
#include "vellox/graph/edge_metadata.h"
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

Result<WalEntry> insert_edge_entry(const Edge& edge) {
  std::string metadata;
  if (edge.metadata) {
    VELLOX_ASSIGN_OR_RETURN(metadata, edge_metadata_text(*edge.metadata));
  }
  return WalEntry::insert_edge(edge.from_id, edge.to_id, edge.edge_type, edge.weight, metadata);
}

}  // namespace

const EdgeStore& VectorStore::edges() const {
  static const EdgeStore kNoEdges;
  return edge_store_ ? *edge_store_ : kNoEdges;
}

Status VectorStore::log_edge_changes(std::span<WalEntry> entries) {
  VELLOX_TRY(files_->log.write_synced(entries));
  files_->edges_changed = true;
  return ok();
}

void VectorStore::checkpoint_edges_if_due() {
  // Only once memory holds the change: a checkpoint empties the log. The
  // change is durable whatever happens here; a failed checkpoint is tried
  // again by the next logged write.
  if (files_ && files_->log.checkpoint_due()) (void)checkpoint_wal();
}

Status VectorStore::add_edge(Edge edge) {
  VELLOX_TRY(check_in_step());
  if (files_) {
    VELLOX_ASSIGN_OR_RETURN(WalEntry entry, insert_edge_entry(edge));
    VELLOX_TRY(log_edge_changes(std::span(&entry, 1)));
  }
  if (!edge_store_) edge_store_.emplace();
  edge_store_->add_edge(std::move(edge));
  checkpoint_edges_if_due();
  return ok();
}

Result<size_t> VectorStore::add_edges(std::vector<Edge> edges) {
  if (edges.empty()) return size_t{0};
  VELLOX_TRY(check_in_step());
  if (files_) {
    // Every entry is built (and so checked) before the first is written.
    std::vector<WalEntry> entries;
    entries.reserve(edges.size());
    for (const Edge& edge : edges) {
      VELLOX_ASSIGN_OR_RETURN(WalEntry entry, insert_edge_entry(edge));
      entries.push_back(std::move(entry));
    }
    VELLOX_TRY(log_edge_changes(entries));
  }
  if (!edge_store_) edge_store_.emplace();
  const size_t added = edge_store_->add_edges(std::move(edges));
  checkpoint_edges_if_due();
  return added;
}

Result<bool> VectorStore::remove_edge(std::string_view from_id, std::string_view to_id,
                                      std::string_view edge_type) {
  VELLOX_TRY(check_in_step());
  if (!edge_store_ || !edge_store_->contains_edge(from_id, to_id, edge_type)) return false;
  if (files_) {
    VELLOX_ASSIGN_OR_RETURN(WalEntry entry, WalEntry::delete_edge(from_id, to_id, edge_type));
    VELLOX_TRY(log_edge_changes(std::span(&entry, 1)));
  }
  edge_store_->remove_edge(from_id, to_id, edge_type);
  checkpoint_edges_if_due();
  return true;
}

Status VectorStore::log_record_edge_deletes(std::string_view id, std::vector<WalEntry>& entries) {
  if (!edge_store_) return ok();
  for (const EdgeTriple& edge : edge_store_->edges_involving(id)) {
    VELLOX_ASSIGN_OR_RETURN(WalEntry entry,
                            WalEntry::delete_edge(edge.from_id, edge.to_id, edge.edge_type));
    entries.push_back(std::move(entry));
    files_->edges_changed = true;
  }
  return ok();
}

void VectorStore::remove_record_edges(std::string_view id) {
  if (edge_store_) edge_store_->remove_all_for(id);
}

Status VectorStore::restore_edges(const std::optional<std::vector<std::byte>>& stored,
                                  std::span<const WalEntry> logged) {
  if (stored) {
    auto loaded = EdgeStore::from_bytes(*stored);
    if (!loaded) return fail(std::move(loaded).error().prefixed("Failed to deserialize EdgeStore"));
    edge_store_.emplace(std::move(*loaded));
  }
  // The log's changes, in order, gathered apart first: the edges added since
  // the main file's rewrite and those removed. Entries that do not decode
  // are skipped, as the records' are.
  EdgeStore added;
  std::vector<EdgeTriple> removed;
  bool any = false;
  for (const WalEntry& entry : logged) {
    if (entry.type == WalEntryType::InsertEdge) {
      auto insert = parse_wal_insert_edge(entry.data);
      if (!insert) continue;
      std::optional<Json> metadata;
      if (!insert->metadata.empty()) metadata = parse_edge_metadata(insert->metadata);
      added.add_edge(Edge{std::move(insert->from_id), std::move(insert->to_id),
                          std::move(insert->edge_type), insert->weight, std::move(metadata)});
      any = true;
    } else if (entry.type == WalEntryType::DeleteEdge) {
      auto remove = parse_wal_delete_edge(entry.data);
      if (!remove) continue;
      added.remove_edge(remove->from_id, remove->to_id, remove->edge_type);
      removed.push_back(
          {std::move(remove->from_id), std::move(remove->to_id), std::move(remove->edge_type)});
      any = true;
    }
  }
  if (!any) return ok();
  if (!edge_store_) edge_store_.emplace();
  for (const EdgeTriple& edge : removed) {
    edge_store_->remove_edge(edge.from_id, edge.to_id, edge.edge_type);
  }
  edge_store_->add_edges(added.all_edges());
  files_->edges_changed = true;
  return ok();
}

}  // namespace vellox
