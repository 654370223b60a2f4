// Closing the databases a script leaves open. At a normal interpreter exit
// every persistent database still open is closed as close() would (its
// writes flushed, its files released), so a script that ends without
// close() keeps what it wrote. The databases are held by weak reference:
// the table keeps none of them alive.
#pragma once

#include <nanobind/nanobind.h>

namespace vellox::python {

// Creates the table and registers the exit hook; called once at import.
void register_exit_close(nanobind::module_& module);
// Adds a persistent database to the table.
void close_at_exit(nanobind::handle database);

}  // namespace vellox::python
