/*
 * Builds the _vellox module: open(), then the database class, whose binding the following register
 * calls extend with their methods, then salvage and exit-time closing.
 */
#include <nanobind/nanobind.h>

#include "database.h"
#include "exit_close.h"

NB_MODULE(_vellox, module) {
  using namespace vellox::python;
  register_open(module);
  DatabaseClass database = register_database(module);
  register_records(database);
  register_search(database);
  register_sparse(database);
  register_iterators(module, database);
  register_lifecycle(database);
  register_edges(database);
  register_text_search(database);
  register_salvage(module);
  register_exit_close(module);
}
