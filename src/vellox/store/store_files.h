// The files of a persistent store and what the store knows about them.
// Owned by the VectorStore through a pointer, so in-memory stores carry
// none of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vellox/common/fs.h"
#include "vellox/storage/vectors_file.h"
#include "vellox/storage/vell_file.h"
#include "vellox/storage/wal.h"
#include "vellox/store/durable_log.h"

namespace vellox {

struct StoreFiles {
  StoreFiles(FileSystem& file_system, VellFile main_file, Wal wal)
      : fs(&file_system), vell(std::move(main_file)), log(std::move(wal)) {}

  FileSystem* fs;
  std::string side_base;  // the path side files hang off (side_files.h)
  std::string vecs_path;  // the vectors file of vecs_generation
  uint64_t vecs_generation = 0;
  std::string records_path;
  VellFile vell;
  DurableLog log;
  std::optional<VectorsFile> vecs;  // opened by the first flush
  // Slots [0, durable_vector_slots) of the vectors file hold their final
  // vectors, synced; later checkpoints only append past them.
  uint64_t durable_vector_slots = 0;
  // Slot count of the last main file rewrite: the records snapshot lists
  // the slots written since as dirty.
  uint64_t flushed_slot_count = 0;
  // Set by a compaction: the records were renumbered, so the files describe
  // other slots than memory does until a flush rewrites all of them (the
  // vectors into the next generation's file, the segments, the main file).
  bool renumbered = false;
  // The log holds edge changes the main file lacks: a checkpoint must
  // rewrite the main file, since a records snapshot holds no edges.
  bool edges_changed = false;
};

}  // namespace vellox
