#include "exit_close.h"

#include "database.h"

namespace vellox::python {
namespace {

// The weakref.WeakSet of open databases; the module owns it.
nb::handle open_databases;

// Runs with the interpreter lock held and no store lock taken; close()
// releases the interpreter lock before it waits for a store's lock, as every
// call does, so a thread still using a database cannot deadlock the exit.
void close_all() {
  for (nb::handle database : nb::list(open_databases)) {
    // A forked child's databases belong to its parent.
    if (nb::inst_ptr<VectorDatabase>(database)->inner->used_after_fork()) continue;
    try {
      database.attr("close")();
    } catch (nb::python_error& error) {
      // One database that fails to close does not keep the others open.
      error.discard_as_unraisable("closing a vellox database at exit");
    }
  }
}

}  // namespace

void register_exit_close(nb::module_& module) {
  nb::object table = nb::module_::import_("weakref").attr("WeakSet")();
  module.attr("_open_databases") = table;
  open_databases = table;
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&close_all));
}

void close_at_exit(nb::handle database) { open_databases.attr("add")(database); }

}  // namespace vellox::python
