// Writes the golden files into the directory given (tests/data/README.md).
#include <cstdio>

#include "testing/golden_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const vellox::Status written =
      vellox::test_support::write_golden_files(vellox::posix_fs(), argv[1]);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  return 0;
}
