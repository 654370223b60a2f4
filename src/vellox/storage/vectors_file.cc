#include "vellox/storage/vectors_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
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

Status sync_parent(FileSystem& fs, const std::string& path) {
  Status synced = fs.sync_dir(parent_dir(path));
  if (!synced && synced.error().kind() != ErrorKind::Unsupported) return synced;
  return ok();
}

}  // namespace

Result<VectorsFile> VectorsFile::open(FileSystem& fs, const std::string& path, bool create) {
  VELLOX_ASSIGN_OR_RETURN(const bool existed, fs.exists(path));
  if (!existed && !create) {
    return make_error(ErrorKind::Corruption, "Vectors file {} is missing", path);
  }
  VELLOX_ASSIGN_OR_RETURN(auto file,
                          fs.open(path, existed ? OpenMode::kReadWrite : OpenMode::kCreate));
  if (!existed) VELLOX_TRY(sync_parent(fs, path));
  return VectorsFile(std::move(file));
}

Result<VectorsFile> VectorsFile::create_empty(FileSystem& fs, const std::string& path) {
  VELLOX_ASSIGN_OR_RETURN(auto file, fs.open(path, OpenMode::kCreateTruncate));
  VELLOX_TRY(sync_parent(fs, path));
  return VectorsFile(std::move(file));
}

Result<std::vector<float, AlignedAllocator<float>>> VectorsFile::read_as_stored(
    size_t dimensions, uint64_t slot_count) {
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

Result<std::vector<float, AlignedAllocator<float>>> VectorsFile::read(size_t dimensions,
                                                                      uint64_t slot_count) {
  VELLOX_ASSIGN_OR_RETURN(auto vectors, read_as_stored(dimensions, slot_count));
  // Only finite vectors are ever accepted and written, and the file has no
  // checksum: a non-finite value is damage to this file, not a bad vector.
  const auto bad =
      std::find_if(vectors.begin(), vectors.end(), [](float x) { return !std::isfinite(x); });
  if (bad != vectors.end()) {
    return make_error(ErrorKind::Corruption,
                      "Vectors file {} is corrupt: slot {} holds a non-finite value", path(),
                      static_cast<size_t>(bad - vectors.begin()) / dimensions);
  }
  return vectors;
}

Status VectorsFile::write_slots(size_t dimensions, uint64_t first_slot, uint64_t count,
                                const std::function<const float*(uint64_t)>& vector_of,
                                const Bitmap& zeroed) {
  if (dimensions == 0 || count == 0) return ok();
  const uint64_t slot_bytes = uint64_t{dimensions} * sizeof(float);
  const uint64_t max_run = std::max<uint64_t>(1, kChunkBytes / slot_bytes);
  // The vectors are gathered from wherever the caller keeps them into runs
  // of at most kChunkBytes, one write each.
  std::vector<float> run;
  for (uint64_t slot = 0; slot < count;) {
    const uint64_t end = std::min(count, slot + max_run);
    run.assign(static_cast<size_t>((end - slot) * dimensions), 0.0f);
    for (uint64_t i = slot; i < end; ++i) {
      const uint64_t at = first_slot + i;
      if (zeroed.contains(static_cast<uint32_t>(at))) continue;
      if (const float* vector = vector_of(at)) {
        std::copy_n(vector, dimensions,
                    run.begin() + static_cast<ptrdiff_t>((i - slot) * dimensions));
      }
    }
    VELLOX_TRY(file_->write_at((first_slot + slot) * slot_bytes, as_bytes_of(run)));
    slot = end;
  }
  return file_->sync();
}

}  // namespace vellox
