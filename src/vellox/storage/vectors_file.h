// The vectors file: one flat array of 32-bit floats indexed by slot, slot s
// at bytes [s*d*4, (s+1)*d*4), little-endian, no header.
//
// The file has no record of its own length in use: the checkpoint that
// gives meaning to its slots (the main file or the records snapshot)
// records how many slots it covers, and bytes beyond that are ignored. A
// slot's vector never changes once written (a replaced record moves to a
// new slot), so a checkpoint only ever appends the slots past the ones
// already durable: a failed or interrupted checkpoint cannot change what
// the last committed state reads. Writes go through File::write_at, never
// through a shared mapping, so a full disk is an error and not SIGBUS.
//
// Not thread-safe: the owner serializes all calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vellox/common/aligned_allocator.h"
#include "vellox/common/bitmap.h"
#include "vellox/common/fs.h"
#include "vellox/common/result.h"

namespace vellox {

class VectorsFile {
 public:
  // Opens the file at `path`, creating it when `create` is set (and making
  // its name durable before anything refers to it).
  static Result<VectorsFile> open(FileSystem& fs, const std::string& path, bool create);
  // Creates the file at `path` empty (a leftover of an interrupted rewrite
  // is truncated), its name durable on return.
  static Result<VectorsFile> create_empty(FileSystem& fs, const std::string& path);

  // Reads slots [0, slot_count) of `dimensions` floats. Fails with
  // ErrorKind::Corruption, before allocating, when the file is shorter
  // than that, and when a slot holds a value that is not finite.
  Result<std::vector<float, AlignedAllocator<float>>> read(size_t dimensions, uint64_t slot_count);
  // read() without the check of the values, for a reader that sets the
  // damaged slots aside one by one instead of refusing them all.
  Result<std::vector<float, AlignedAllocator<float>>> read_as_stored(size_t dimensions,
                                                                     uint64_t slot_count);

  // Writes slots [first_slot, first_slot + count), slot s from the
  // `dimensions` floats at vector_of(s), with zeros for the slots in
  // `zeroed` and those whose vector_of is null, then syncs the file.
  Status write_slots(size_t dimensions, uint64_t first_slot, uint64_t count,
                     const std::function<const float*(uint64_t)>& vector_of, const Bitmap& zeroed);

  Result<uint64_t> size() { return file_->size(); }
  const std::string& path() const { return file_->path(); }

 private:
  explicit VectorsFile(std::unique_ptr<File> file) : file_(std::move(file)) {}
  std::unique_ptr<File> file_;
};

}  // namespace vellox
