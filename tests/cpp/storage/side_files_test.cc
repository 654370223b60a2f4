/*
 * Checks that resolve_database_path returns any acceptable path exactly as spelled. It also checks
 * that the path is refused with the expected error kind and exact message when it ends in a
 * directory-like component or its parent directory is missing.
 */
#include "vellox/storage/side_files.h"

#include <string>

#include <gtest/gtest.h>

#include "vellox/common/mem_fs.h"

namespace vellox {
namespace {

TEST(ResolveDatabasePath, KeepsTheSpellingAndRefusesDirectories) {
  MemFs fs;
  ASSERT_TRUE(fs.create_dirs("/db"));
  // An empty /db/old.vell exists, yet "/db/old" still resolves to itself: resolution does not swap
  // in an existing sibling that has the extension.
  fs.set_contents("/db/old.vell", {});
  struct Case {
    std::string path;
    std::string resolved;  // empty when refused
    ErrorKind kind = ErrorKind::InvalidArgument;
    std::string message;
  };
  const Case cases[] = {
      {"/db/x", "/db/x"},
      {"/db/x.vell", "/db/x.vell"},
      {"/db/old", "/db/old"},
      {"/db/old.vell", "/db/old.vell"},
      {"", "", ErrorKind::InvalidArgument, "Database path '' names a directory"},
      {"/db/", "", ErrorKind::InvalidArgument, "Database path '/db/' names a directory"},
      {"/db/.", "", ErrorKind::InvalidArgument, "Database path '/db/.' names a directory"},
      {"/db/..", "", ErrorKind::InvalidArgument, "Database path '/db/..' names a directory"},
      // A missing directory is a refusal of the file system, not a missing
      // record.
      {"/none/x", "", ErrorKind::Io, "Cannot open database /none/x: no usable directory /none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_database_path(fs, c.path);
    // An empty expected path marks a refusal. Accepted cases stop here, so the kind and message
    // checks below run only for refusals.
    if (!c.resolved.empty()) {
      ASSERT_TRUE(resolved) << resolved.error().message();
      EXPECT_EQ(*resolved, c.resolved);
      continue;
    }
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind(), c.kind);
    EXPECT_EQ(resolved.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vellox
