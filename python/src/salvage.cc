// The functions behind `python -m vellox check` and `recover`: they read a
// database without opening it, with the interpreter lock released.
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "database.h"
#include "errors.h"
#include "vellox/store/salvage.h"

namespace vellox::python {
namespace {

using FileLine = std::tuple<std::string, std::string, std::string>;

// Builds one (path, state name, detail) tuple per FileReport, in report order, so Python receives
// plain strings; an empty report gives an empty list.
std::vector<FileLine> file_lines(const std::vector<FileReport>& files) {
  std::vector<FileLine> lines;
  lines.reserve(files.size());
  for (const FileReport& file : files) {
    lines.emplace_back(file.path, file_state_name(file.state), file.detail);
  }
  return lines;
}

std::tuple<bool, std::vector<FileLine>> check(const std::string& path) {
  // The lambda bounds the release: the interpreter lock is given up only while check_database
  // runs, and is held again before value_or_raise can raise a Python exception.
  Result<CheckReport> report = [&] {
    nb::gil_scoped_release release;
    return check_database(posix_fs(), path);
  }();
  const CheckReport checked = value_or_raise(std::move(report));
  // sound() sums up the whole report in the first tuple element; the per-file lines follow it.
  return {checked.sound(), file_lines(checked.files)};
}

std::tuple<size_t, std::vector<std::string>, std::vector<FileLine>> recover(
    const std::string& path, const std::string& new_path) {
  // Same pattern as check: the recovery runs without the interpreter lock, and its Result is
  // turned into an exception only after the lock is back.
  Result<RecoverReport> report = [&] {
    nb::gil_scoped_release release;
    return recover_database(posix_fs(), path, new_path);
  }();
  RecoverReport recovered = value_or_raise(std::move(report));
  // left_out is moved out because recovered is not used again.
  return {recovered.records, std::move(recovered.left_out), file_lines(recovered.files)};
}

}  // namespace

void register_salvage(nb::module_& module) {
  module.def("_check", &check, nb::arg("path"),
             "Verifies every file of a database: (sound, [(file, state, detail), ...]).");
  module.def("_recover", &recover, nb::arg("path"), nb::arg("new_path"),
             "Writes what still verifies into a new database: (records, left_out, files).");
}

}  // namespace vellox::python
