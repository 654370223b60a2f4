/*
 * Builds a store from its options and reads records back out. build_with_options sets each tuning
 * value from its option or a default before enabling optional features. get, ids and items walk
 * the record table's live slots. info combines counts with memory estimates from the segments.
 * check_query_dimension compares a query length with the store dimension.
 */
#include "vellox/store/vector_store.h"

namespace vellox {

Result<VectorStore> VectorStore::build_with_options(const VectorStoreOptions& options) {
  VectorStore store;
  store.records_ = RecordStore(options.dimensions);
  store.pending_quantization_ = options.quantization;
  store.hnsw_m_ = options.m.value_or(kDefaultM);
  store.hnsw_ef_construction_ = options.ef_construction.value_or(kDefaultEfConstruction);
  store.hnsw_ef_search_ = options.ef_search.value_or(kDefaultEfSearch);
  store.distance_metric_ = options.metric.value_or(Metric::L2);
  // Rescoring defaults to on exactly when quantization is requested.
  store.rescore_ = options.rescore.value_or(options.quantization);
  store.oversample_ = options.oversample.value_or(kDefaultOversample);
  store.max_memory_bytes_ = options.max_memory_bytes;
  store.text_search_config_ = options.text_search;
  // Called with no argument, enable_text_search falls back to text_search_config_, which is set on
  // the line before.
  if (options.text_search) VELLOX_TRY(store.enable_text_search());
  if (options.multi_vector) VELLOX_TRY(store.set_up_multi_vector(*options.multi_vector));
  return store;
}

std::optional<std::pair<Vector, Json>> VectorStore::get(std::string_view id) const {
  auto record = records_.get(id);
  if (!record) return std::nullopt;
  // Absent metadata is returned as default_metadata().
  return std::make_pair(std::move(record->vector),
                        record->metadata ? std::move(*record->metadata) : default_metadata());
}

std::vector<std::string> VectorStore::ids() const {
  std::vector<std::string> out;
  out.reserve(records_.len());
  records_.for_each_live([&](Slot slot) { out.push_back(records_.entry(slot).id); });
  return out;
}

std::vector<Record> VectorStore::items() const {
  std::vector<Record> out;
  out.reserve(records_.len());
  records_.for_each_live([&](Slot slot) {
    const auto values = records_.vector(slot);
    const RecordEntry& entry = records_.entry(slot);
    out.push_back({entry.id, Vector(values.begin(), values.end()), entry.metadata()});
  });
  return out;
}

StoreInfo VectorStore::info() const {
  StoreInfo info;
  info.vector_count = records_.len();
  info.deleted_count = records_.deleted_count();
  info.dimensions = records_.dimensions();
  info.metric = distance_metric_;
  // Four bytes per float over live records: 1000 records of 128 dimensions give 512000.
  info.vector_bytes = 4 * records_.len() * records_.dimensions();
  if (segments_) {
    info.frozen_segment_count = segments_->frozen_count();
    info.mutable_segment_vectors = segments_->mutable_len();
    const size_t estimate = segments_->total_memory();
    // Float graphs hold a copy of every vector, which vector_bytes counts
    // already; quantized graphs hold codes instead, all of it graph memory.
    if (pending_quantization_) {
      info.graph_bytes = estimate;
    } else {
      // Subtracting vector_bytes avoids counting the float copies twice. The result is clamped at
      // zero so an estimate below vector_bytes cannot wrap around.
      info.graph_bytes = estimate > info.vector_bytes ? estimate - info.vector_bytes : 0;
    }
    info.segment_capacity = segments_->config().segment_capacity;
  } else {
    // With no segments yet, the configured capacity is reported, or the default when none was
    // configured.
    info.segment_capacity = segment_capacity_.value_or(kDefaultSegmentCapacity);
  }
  info.total_memory_bytes = info.vector_bytes + info.graph_bytes;
  info.is_persistent = is_persistent();
  info.wal_entries = wal_len();
  info.hnsw_m = hnsw_m_;
  info.hnsw_ef_construction = hnsw_ef_construction_;
  info.hnsw_ef_search = hnsw_ef_search_;
  info.quantization = pending_quantization_;
  return info;
}

// A store dimension of 0 accepts any length. A store of 128 dimensions rejects a query of 64.
Status check_query_dimension(size_t store_dimensions, size_t query_length) {
  if (store_dimensions != 0 && query_length != store_dimensions) {
    return make_error(ErrorKind::Dimension, "Query dimension mismatch: expected {}, got {}",
                      store_dimensions, query_length);
  }
  return ok();
}

}  // namespace vellox
