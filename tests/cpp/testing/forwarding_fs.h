// A FileSystem that passes every call on to another one, for tests that
// change one or two operations and override only those.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vellox/common/fs.h"

namespace vellox {

// Holds a reference to the wrapped file system, which must outlive it. Each override calls the
// same method on that file system with its arguments unchanged and returns its result as is.
class ForwardingFs : public FileSystem {
 public:
  explicit ForwardingFs(FileSystem& base) : base_(base) {}

  Result<std::unique_ptr<File>> open(const std::string& p, OpenMode mode) override {
    return base_.open(p, mode);
  }
  Status rename(const std::string& a, const std::string& b) override { return base_.rename(a, b); }
  Status remove(const std::string& p) override { return base_.remove(p); }
  Status sync_dir(const std::string& d) override { return base_.sync_dir(d); }
  Status create_dirs(const std::string& d) override { return base_.create_dirs(d); }
  Result<std::vector<std::string>> list_dir(const std::string& d) override {
    return base_.list_dir(d);
  }
  Result<bool> exists(const std::string& p) override { return base_.exists(p); }
  Result<uint64_t> file_size(const std::string& p) override { return base_.file_size(p); }
  Result<FileIdentity> identity(const std::string& p) override { return base_.identity(p); }
  Result<std::string> real_path(const std::string& p) override { return base_.real_path(p); }
  Result<uint64_t> link_count(const std::string& p) override { return base_.link_count(p); }

 protected:
  // Lets a subclass reach the wrapped file system directly from its own overrides, without going
  // back through this class's forwarding methods.
  FileSystem& base() { return base_; }

 private:
  FileSystem& base_;
};

}  // namespace vellox
