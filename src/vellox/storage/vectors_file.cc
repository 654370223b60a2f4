#include "vellox/storage/vectors_file.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace vellox {
namespace {

// Vectors are copied as raw floats: the file is little-endian and so is
// every host we build for.
static_assert(std::endian::native == std::endian::little);

// Writes are issued in pieces of this size so a zeroed run never needs a
// buffer larger than this.
constexpr size_t kChunkBytes = size_t{4} << 20;

std::span<const std::byte> as_bytes_of(std::span<const float> floats) {
  return std::as_bytes(floats);
}

}  // namespace

Result<VectorsFile> VectorsFile::open(FileSystem& fs, const std::string& path, bool create) {
  VELLOX_ASSIGN_OR_RETURN(const bool existed, fs.exists(path));
  if (!existed && !create) {
    return make_error(ErrorKind::Corruption, "Vectors file {} is missing", path);
  }
  VELLOX_ASSIGN_OR_RETURN(auto file,
                          fs.open(path, existed ? OpenMode::kReadWrite : OpenMode::kCreate));
  if (!existed) {
    Status synced = fs.sync_dir(parent_dir(path));
    if (!synced && synced.error().kind() != ErrorKind::Unsupported) {
      return fail(std::move(synced).error());
    }
  }
  return VectorsFile(std::move(file));
}

Result<std::vector<float, AlignedAllocator<float>>> VectorsFile::read(size_t dimensions,
                                                                      uint64_t slot_count) {
  if (dimensions != 0 && slot_count > UINT64_MAX / sizeof(float) / dimensions) {
    return make_error(ErrorKind::Corruption, "Vector slot count {} of {} dimensions overflows",
                      slot_count, dimensions);
  }
  const uint64_t needed = slot_count * dimensions * sizeof(float);
  VELLOX_ASSIGN_OR_RETURN(const uint64_t length, file_->size());
  if (length < needed) {
    return make_error(ErrorKind::Corruption,
                      "Vectors file {} is {} bytes long; the database needs {} ({} slots of {} "
                      "dimensions)",
                      path(), length, needed, slot_count, dimensions);
  }
  std::vector<float, AlignedAllocator<float>> vectors(static_cast<size_t>(needed / sizeof(float)));
  VELLOX_TRY(file_->read_exact_at(0, std::as_writable_bytes(std::span<float>(vectors))));
  return vectors;
}

Status VectorsFile::write_slots(size_t dimensions, uint64_t first_slot,
                                std::span<const float> vectors, const Bitmap& zeroed) {
  if (dimensions == 0 || vectors.empty()) return ok();
  const uint64_t slot_bytes = uint64_t{dimensions} * sizeof(float);
  const uint64_t count = vectors.size() / dimensions;
  std::vector<std::byte> zeros;
  uint64_t slot = 0;
  while (slot < count) {
    // A run of slots that are all written the same way.
    const bool zero = zeroed.contains(static_cast<uint32_t>(first_slot + slot));
    uint64_t end = slot + 1;
    const uint64_t max_run = std::max<uint64_t>(1, kChunkBytes / slot_bytes);
    while (end < count && end - slot < max_run &&
           zeroed.contains(static_cast<uint32_t>(first_slot + end)) == zero) {
      ++end;
    }
    const uint64_t offset = (first_slot + slot) * slot_bytes;
    const size_t bytes = static_cast<size_t>((end - slot) * slot_bytes);
    if (zero) {
      zeros.assign(bytes, std::byte{0});
      VELLOX_TRY(file_->write_at(offset, zeros));
    } else {
      VELLOX_TRY(file_->write_at(
          offset, as_bytes_of(vectors.subspan(static_cast<size_t>(slot * dimensions),
                                              static_cast<size_t>((end - slot) * dimensions)))));
    }
    slot = end;
  }
  return file_->sync();
}

}  // namespace vellox
