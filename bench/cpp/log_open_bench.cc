// Time to open a write-ahead log and read back its entries, on the local
// file system.
//
//   log_open_bench [entries] [dimensions] [hole_mib...]
//   (defaults 10000 128, holes of 1 16 64 MiB)
//
// First a log of `entries` single-record writes of `dimensions` floats:
// the open (which checks every entry) and the replay read. Then, for each
// hole size, a small log followed by that many MiB of zeros, as a power loss
// leaves an append whose pages never reached the disk: the open that drops
// and cuts the hole. Each log has been truncated once, so it has a meta
// file, as the log of a store that checkpointed has. Prints one line per measurement (median of 5).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "vellox/common/fs.h"
#include "vellox/storage/wal.h"

namespace {

using bench::Clock;
using bench::seconds_since;
using vellox::Wal;
using vellox::WalEntry;

constexpr int kRounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_log(const std::string& path, size_t entries, size_t dimensions) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".meta");
  auto wal = Wal::open(vellox::posix_fs(), path);
  // A truncation writes the meta file, as the first checkpoint of a store
  // does.
  if (!wal || !wal->truncate()) std::abort();
  const std::vector<float> vector(dimensions, 0.5f);
  for (size_t i = 0; i < entries; ++i) {
    auto entry = WalEntry::insert_node("id" + std::to_string(i), vector, R"({"n":1})");
    if (!entry || !wal->append(std::move(*entry))) std::abort();
  }
  if (!wal->sync()) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const size_t dimensions = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  std::vector<size_t> holes;
  for (int i = 3; i < argc; ++i) holes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (holes.empty()) holes = {1, 16, 64};
  const auto dir = std::filesystem::temp_directory_path() / "vellox_log_open_bench";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "x.wal").string();

  write_log(path, entries, dimensions);
  std::vector<double> open_s, replay_s;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    auto wal = Wal::open(vellox::posix_fs(), path);
    if (!wal) std::abort();
    open_s.push_back(seconds_since(start));
    start = Clock::now();
    auto pending = wal->pending_entries();
    if (!pending || pending->size() != entries) std::abort();
    replay_s.push_back(seconds_since(start));
  }
  std::printf("log of %zu entries x %zu floats (%.1f MiB): open %.3f s, replay read %.3f s\n",
              entries, dimensions,
              static_cast<double>(std::filesystem::file_size(path)) / (1 << 20), median(open_s),
              median(replay_s));

  for (size_t mib : holes) {
    std::vector<double> open_hole_s;
    for (int r = 0; r < kRounds; ++r) {
      write_log(path, 10, dimensions);
      {
        auto file = vellox::posix_fs().open(path, vellox::OpenMode::kReadWrite);
        const uint64_t end = std::filesystem::file_size(path) + (mib << 20);
        const std::vector<std::byte> last_page(4096, std::byte{0xAB});
        if (!file || !(*file)->write_at(end, last_page)) std::abort();
      }
      const auto start = Clock::now();
      auto wal = Wal::open(vellox::posix_fs(), path);
      if (!wal || wal->len() != 10) std::abort();
      open_hole_s.push_back(seconds_since(start));
    }
    std::printf("hole of %zu MiB of zeros and a page after 10 entries: open %.4f s\n", mib,
                median(open_hole_s));
  }
  std::filesystem::remove_all(dir);
}
