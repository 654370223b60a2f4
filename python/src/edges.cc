// Edge methods: writes, one-hop lookups and graph queries over the store's
// edges. Arguments are converted and checked (a bad direction included)
// before the store lock is taken; the graph work runs without the
// interpreter lock, and the Python result is built after the store lock is
// released.
#include <fmt/format.h>

#include "arguments.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"

namespace vellox::python {
namespace {

// Only the exact lowercase strings match, so "Outgoing" or "out" raise ValueError quoting the text
// given; a value that is not a str is left to require_str before any comparison is made.
EdgeDirection parse_direction(nb::handle obj, ArgName name) {
  const std::string text = require_str(obj, name);
  if (text == "outgoing") return EdgeDirection::Outgoing;
  if (text == "incoming") return EdgeDirection::Incoming;
  if (text == "both") return EdgeDirection::Both;
  throw nb::value_error(
      fmt::format("Invalid direction '{}'. Expected 'outgoing', 'incoming', or 'both'.", text)
          .c_str());
}

// None is refused before optional_float is called, and the optional it returns is then read
// without a check; the double is narrowed to float, so 0.1 is stored as the nearest float to it.
float require_weight(nb::handle obj, ArgName name) {
  if (is_none(obj)) raise_type_error(name, "float", obj);
  return static_cast<float>(*optional_float(obj, name));
}

// None (or an absent value) is no metadata.
std::optional<Json> optional_metadata(nb::handle obj) {
  if (is_none(obj)) return std::nullopt;
  return pyobject_to_json(obj);
}

// Built from the data and size rather than from a C string, so an id holding a NUL byte comes back
// whole instead of cut at that byte.
nb::str to_py(const std::string& text) { return nb::str(text.data(), text.size()); }

// Keeps the order and the repeats of the vector: one str per element.
nb::list to_py(const std::vector<std::string>& texts) {
  nb::list list;
  for (const std::string& text : texts) list.append(to_py(text));
  return list;
}

// Gives the same five keys that add_edges reads, so a dict from get_edge or get_edges can be
// passed back to add_edges; the float weight is widened to double, and absent metadata becomes
// None.
nb::dict edge_to_dict(const Edge& edge) {
  nb::dict dict;
  dict["from_id"] = to_py(edge.from_id);
  dict["to_id"] = to_py(edge.to_id);
  dict["edge_type"] = to_py(edge.edge_type);
  dict["weight"] = static_cast<double>(edge.weight);
  dict["metadata"] = edge.metadata ? json_to_pyobject(*edge.metadata) : nb::none();
  return dict;
}

nb::list edges_to_py(const std::vector<Edge>& edges) {
  nb::list list;
  for (const Edge& edge : edges) list.append(edge_to_dict(edge));
  return list;
}

// The arguments most queries share: a node, a direction and a type filter.
struct NodeQuery {
  // Owned copies: type() hands out a view into edge_type, so the strings must live as long as the
  // query object.
  std::string id;
  EdgeDirection direction;
  std::optional<std::string> edge_type;

  // Members are initialised in declaration order, so the id is checked first, then the direction,
  // then edge_type, and only the first bad argument is reported; the function and argument names
  // go into each error so it names the Python method and parameter.
  NodeQuery(const char* function, const char* id_name, nb::handle id_obj, nb::handle direction_obj,
            nb::handle type_obj)
      : id(require_str(id_obj, {function, id_name})),
        direction(parse_direction(direction_obj, {function, "direction"})),
        edge_type(optional_str(type_obj, {function, "edge_type"})) {}

  // The view points into this object's edge_type; each query below builds q before the read and
  // uses the view only inside the read lambda, while q is still alive.
  std::optional<std::string_view> type() const {
    return edge_type ? std::optional<std::string_view>(*edge_type) : std::nullopt;
  }
};

void add_edge(const VectorDatabase& db, nb::handle from_obj, nb::handle to_obj, nb::handle type_obj,
              nb::handle weight_obj, nb::handle metadata_obj) {
  constexpr const char* kFn = "add_edge";
  // Every argument is converted before write_store is called, so a bad weight or unconvertible
  // metadata leaves the store untouched; braced initialisation evaluates left to right, so from_id
  // is checked before to_id, edge_type and weight.
  Edge edge{require_str(from_obj, {kFn, "from_id"}), require_str(to_obj, {kFn, "to_id"}),
            require_str(type_obj, {kFn, "edge_type"}), require_weight(weight_obj, {kFn, "weight"}),
            optional_metadata(metadata_obj)};
  // A store error becomes ValueError or RuntimeError through raise_error; the successful result
  // carries nothing back to Python.
  value_or_raise(
      write_store(db.inner, [&](VectorStore& store) { return store.add_edge(std::move(edge)); }));
}

// The keys of an edge dict, made once: a lookup by C string would build a
// new str object per lookup. Kept for the life of the process.
struct EdgeDictKeys {
  PyObject* from_id = PyUnicode_InternFromString("from_id");
  PyObject* to_id = PyUnicode_InternFromString("to_id");
  PyObject* edge_type = PyUnicode_InternFromString("edge_type");
  PyObject* weight = PyUnicode_InternFromString("weight");
  PyObject* metadata = PyUnicode_InternFromString("metadata");
};

// A function-local static, built on the first call; every caller runs with the interpreter lock
// held, as PyUnicode_InternFromString requires.
const EdgeDictKeys& edge_dict_keys() {
  static const EdgeDictKeys keys;
  return keys;
}

// The value of a key of an edge dict (null when absent); a key whose hash or
// comparison raises raises here.
PyObject* dict_value(nb::handle dict, PyObject* key) {
  // The reference returned is borrowed: null with no error set means the key is absent, while null
  // with an error set means hashing or comparing raised, and that error is rethrown.
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key);
  if (value == nullptr && PyErr_Occurred()) throw nb::python_error();
  return value;
}

// The value of a required key of an edge dict.
nb::handle required_key(nb::handle dict, PyObject* key) {
  PyObject* value = dict_value(dict, key);
  if (value == nullptr) {
    // The key is one of the interned names, so the message reads, for example, "Edge dict missing
    // 'to_id'".
    throw nb::value_error(fmt::format("Edge dict missing '{}'", PyUnicode_AsUTF8(key)).c_str());
  }
  // Still borrowed: it is only valid while the dict holds the value, so callers convert it at
  // once.
  return value;
}

size_t add_edges(const VectorDatabase& db, nb::handle edges_obj) {
  constexpr const char* kFn = "add_edges";
  const ArgName name{kFn, "edges"};
  // A str passes PySequence_Check, so it is refused by name; add_edges("ab") raises the same type
  // error as add_edges(5) rather than walking the characters.
  if (PyUnicode_Check(edges_obj.ptr()) || !PySequence_Check(edges_obj.ptr())) {
    raise_type_error(name, "a sequence of dicts", edges_obj);
  }
  // PySequence_Fast returns a list or tuple to index directly; the reference is stolen so it is
  // released on every path, including the throws below.
  nb::object fast = nb::steal(PySequence_Fast(edges_obj.ptr(), "expected a sequence"));
  if (!fast.is_valid()) throw nb::python_error();
  // The items are held apart: converting a value can run code that changes
  // the list.
  std::vector<nb::object> items;
  items.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(fast.ptr())));
  // Every item is checked for being a dict before any is converted, so a non-dict anywhere in the
  // sequence fails before any conversion runs.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    if (!PyDict_Check(item)) raise_type_error(name, "a sequence of dicts", item);
    items.push_back(nb::borrow(item));
  }
  std::vector<Edge> edges;
  edges.reserve(items.size());
  const EdgeDictKeys& keys = edge_dict_keys();
  for (const nb::object& item : items) {
    // A dict without 'weight' or 'metadata' leaves those fields as a default-constructed Edge has
    // them.
    Edge edge;
    edge.from_id = require_str(required_key(item, keys.from_id), {kFn, "from_id"});
    edge.to_id = require_str(required_key(item, keys.to_id), {kFn, "to_id"});
    edge.edge_type = require_str(required_key(item, keys.edge_type), {kFn, "edge_type"});
    // A key that is present with the value None differs by field: for 'weight' require_weight
    // raises TypeError, while for 'metadata' None means no metadata.
    if (PyObject* weight = dict_value(item, keys.weight)) {
      edge.weight = require_weight(weight, {kFn, "weight"});
    }
    if (PyObject* metadata = dict_value(item, keys.metadata)) {
      edge.metadata = optional_metadata(metadata);
    }
    edges.push_back(std::move(edge));
  }
  // The whole batch goes to the store in one write only after every dict has converted, so one bad
  // dict writes none of them; the count returned is the store's.
  return value_or_raise(
      write_store(db.inner, [&](VectorStore& store) { return store.add_edges(std::move(edges)); }));
}

bool remove_edge(const VectorDatabase& db, nb::handle from_obj, nb::handle to_obj,
                 nb::handle type_obj) {
  constexpr const char* kFn = "remove_edge";
  // The three strings are converted outside the lock and captured by reference in the write
  // lambda.
  const std::string from_id = require_str(from_obj, {kFn, "from_id"});
  const std::string to_id = require_str(to_obj, {kFn, "to_id"});
  const std::string edge_type = require_str(type_obj, {kFn, "edge_type"});
  return value_or_raise(write_store(
      db.inner, [&](VectorStore& store) { return store.remove_edge(from_id, to_id, edge_type); }));
}

nb::object get_edge(const VectorDatabase& db, nb::handle from_obj, nb::handle to_obj,
                    nb::handle type_obj) {
  constexpr const char* kFn = "get_edge";
  const std::string from_id = require_str(from_obj, {kFn, "from_id"});
  const std::string to_id = require_str(to_obj, {kFn, "to_id"});
  const std::string edge_type = require_str(type_obj, {kFn, "edge_type"});
  // The optional edge is copied out of the read; the dict is built only after the store lock is
  // released.
  const std::optional<Edge> edge = read_store(db.inner, [&](const VectorStore& store) {
    return store.edges().get_edge(from_id, to_id, edge_type);
  });
  if (!edge) return nb::none();
  return edge_to_dict(*edge);
}

nb::list get_edges(const VectorDatabase& db, nb::handle id, nb::handle direction,
                   nb::handle edge_type) {
  // Direction defaults to "both" at registration, unlike neighbors, which defaults to "outgoing".
  const NodeQuery q("get_edges", "id", id, direction, edge_type);
  return edges_to_py(read_store(db.inner, [&](const VectorStore& store) {
    return store.edges().get_edges(q.id, q.direction, q.type());
  }));
}

nb::list neighbors(const VectorDatabase& db, nb::handle id, nb::handle direction,
                   nb::handle edge_type) {
  const NodeQuery q("neighbors", "id", id, direction, edge_type);
  // The ids come back in the order the store gives them, one per edge, so a node linked twice
  // appears twice.
  return to_py(read_store(db.inner, [&](const VectorStore& store) {
    return store.edges().neighbors(q.id, q.direction, q.type());
  }));
}

size_t node_degree(const VectorDatabase& db, nb::handle id, nb::handle direction,
                   nb::handle edge_type) {
  const NodeQuery q("node_degree", "id", id, direction, edge_type);
  // The store's count reaches Python as an int; nothing is built under the lock.
  return read_store(db.inner, [&](const VectorStore& store) {
    return store.edges().node_degree(q.id, q.direction, q.type());
  });
}

nb::list traverse(const VectorDatabase& db, nb::handle start, nb::handle direction,
                  nb::handle depth_obj, nb::handle edge_type) {
  const NodeQuery q("traverse", "start_id", start, direction, edge_type);
  // max_depth is converted after the NodeQuery, so a bad id or direction is reported before a bad
  // depth.
  const uint64_t depth = require_u64(depth_obj, {"traverse", "max_depth"});
  return to_py(read_store(db.inner, [&](const VectorStore& store) {
    return store.edges().traverse(q.id, q.direction, depth, q.type());
  }));
}

nb::list traverse_edges(const VectorDatabase& db, nb::handle start, nb::handle direction,
                        nb::handle depth_obj, nb::handle edge_type) {
  const NodeQuery q("traverse_edges", "start_id", start, direction, edge_type);
  const uint64_t depth = require_u64(depth_obj, {"traverse_edges", "max_depth"});
  // The hits are copied out under the read lock; each becomes a dict holding its id, its depth and
  // a nested edge dict.
  const std::vector<TraversalHit> hits = read_store(db.inner, [&](const VectorStore& store) {
    return store.edges().traverse_edges(q.id, q.direction, depth, q.type());
  });
  nb::list list;
  for (const TraversalHit& hit : hits) {
    nb::dict dict;
    dict["id"] = to_py(hit.id);
    dict["depth"] = hit.depth;
    dict["edge"] = edge_to_dict(hit.edge);
    list.append(dict);
  }
  return list;
}

bool has_path(const VectorDatabase& db, nb::handle from_obj, nb::handle to_obj,
              nb::handle direction, nb::handle depth_obj, nb::handle edge_type) {
  // Conversion order is from_id, direction, edge_type, then to_id and max_depth, not the order of
  // the Python parameters, so with several bad arguments the one reported follows this order.
  const NodeQuery q("has_path", "from_id", from_obj, direction, edge_type);
  const std::string to_id = require_str(to_obj, {"has_path", "to_id"});
  const uint64_t depth = require_u64(depth_obj, {"has_path", "max_depth"});
  return read_store(db.inner, [&](const VectorStore& store) {
    return store.edges().has_path(q.id, to_id, q.direction, depth, q.type());
  });
}

nb::object shortest_path(const VectorDatabase& db, nb::handle from_obj, nb::handle to_obj,
                         nb::handle direction, nb::handle depth_obj, nb::handle edge_type) {
  const NodeQuery q("shortest_path", "from_id", from_obj, direction, edge_type);
  const std::string to_id = require_str(to_obj, {"shortest_path", "to_id"});
  const uint64_t depth = require_u64(depth_obj, {"shortest_path", "max_depth"});
  // An empty optional, meaning no path within max_depth hops, becomes None; otherwise the list
  // runs from from_id to to_id.
  const auto path = read_store(db.inner, [&](const VectorStore& store) {
    return store.edges().shortest_path(q.id, to_id, q.direction, depth, q.type());
  });
  if (!path) return nb::none();
  return to_py(*path);
}

nb::dict subgraph(const VectorDatabase& db, nb::handle id, nb::handle depth_obj,
                  nb::handle direction, nb::handle edge_type) {
  const NodeQuery q("subgraph", "id", id, direction, edge_type);
  const uint64_t depth = require_u64(depth_obj, {"subgraph", "max_depth"});
  // The store's subgraph takes the depth before the direction, unlike traverse and has_path, and
  // the Python parameters keep that order.
  const Subgraph found = read_store(db.inner, [&](const VectorStore& store) {
    return store.edges().subgraph(q.id, depth, q.direction, q.type());
  });
  nb::dict dict;
  dict["node_ids"] = to_py(found.node_ids);
  dict["edges"] = edges_to_py(found.edges);
  return dict;
}

nb::list expand(const VectorDatabase& db, nb::handle ids_obj, nb::handle direction_obj,
                nb::handle type_obj) {
  // Not a NodeQuery, since it takes many ids; ids is left non-const so the no-graph branch can
  // move it out as the result.
  std::vector<std::string> ids = require_str_sequence(ids_obj, {"expand", "ids"});
  const EdgeDirection direction = parse_direction(direction_obj, {"expand", "direction"});
  const std::optional<std::string> edge_type = optional_str(type_obj, {"expand", "edge_type"});
  return to_py(read_store(db.inner, [&](const VectorStore& store) {
    // Without a graph the ids come back as given, repeats included.
    if (!store.has_edge_store()) return std::move(ids);
    std::optional<std::string_view> type;
    if (edge_type) type = *edge_type;
    return store.edges().expand(ids, direction, type);
  }));
}

// Runs fn on the store's edge store under the read lock and returns its result by value, so the
// Python list is built after the lock is released.
template <typename Fn>
auto read_edges(const VectorDatabase& db, Fn&& fn) {
  return read_store(db.inner, [&](const VectorStore& store) { return fn(store.edges()); });
}

}  // namespace

// Arguments marked none() let None through to the functions, whose converters raise an error
// naming the method and parameter; direction defaults to "both" for get_edges and node_degree and
// "outgoing" elsewhere, max_depth to 1 for traversals and subgraph and to 10 for path queries.
void register_edges(DatabaseClass& cls) {
  // One None object is shared as the default of every optional metadata and edge_type argument.
  const auto none = nb::none();
  cls.def("add_edge", &add_edge, nb::arg("from_id").none(), nb::arg("to_id").none(),
          nb::arg("edge_type").none(), nb::arg("weight") = 1.0, nb::arg("metadata") = none,
          "Add a typed directed edge between two document IDs.\n\n"
          "Adding an existing (from_id, to_id, edge_type) replaces its weight and metadata. "
          "The ids need not be records. Durable when it returns.")
      .def("add_edges", &add_edges, nb::arg("edges").none(),
           "Batch add edges with a single WAL sync.\n\n"
           "Each dict holds 'from_id', 'to_id', 'edge_type' and optionally 'weight' and "
           "'metadata'. Returns the number of new edges (updates are not counted).")
      .def("remove_edge", &remove_edge, nb::arg("from_id").none(), nb::arg("to_id").none(),
           nb::arg("edge_type").none(),
           "Remove the edge of the given type between two nodes.\n\n"
           "Returns whether the edge existed.")
      .def("get_edge", &get_edge, nb::arg("from_id").none(), nb::arg("to_id").none(),
           nb::arg("edge_type").none(),
           "Look up a single edge by endpoints and type.\n\nReturns an edge dict or None.")
      .def("get_edges", &get_edges, nb::arg("id").none(), nb::arg("direction") = "both",
           nb::arg("edge_type") = none,
           "Get all edges for a node in the given direction.\n\n"
           "direction is 'outgoing', 'incoming' or 'both'; edge_type keeps one type.")
      .def("neighbors", &neighbors, nb::arg("id").none(), nb::arg("direction") = "outgoing",
           nb::arg("edge_type") = none,
           "Get neighbor IDs for a node.\n\nOne id per edge, repeats included.")
      .def("node_degree", &node_degree, nb::arg("id").none(), nb::arg("direction") = "both",
           nb::arg("edge_type") = none,
           "Count edges for a node without allocating.\n\nA self-loop counts once.")
      .def("traverse", &traverse, nb::arg("start_id").none(), nb::arg("direction") = "outgoing",
           nb::arg("max_depth") = 1, nb::arg("edge_type") = none,
           "BFS traversal from a starting node.\n\n"
           "The ids within max_depth hops, start excluded, in discovery order.")
      .def("traverse_edges", &traverse_edges, nb::arg("start_id").none(),
           nb::arg("direction") = "outgoing", nb::arg("max_depth") = 1, nb::arg("edge_type") = none,
           "BFS traversal returning discovery edges.\n\n"
           "One dict per node reached: 'id', 'depth' and the 'edge' that reached it.")
      .def("has_path", &has_path, nb::arg("from_id").none(), nb::arg("to_id").none(),
           nb::arg("direction") = "outgoing", nb::arg("max_depth") = 10,
           nb::arg("edge_type") = none, "Check if a path exists between two nodes.")
      .def("shortest_path", &shortest_path, nb::arg("from_id").none(), nb::arg("to_id").none(),
           nb::arg("direction") = "outgoing", nb::arg("max_depth") = 10,
           nb::arg("edge_type") = none,
           "Find shortest path between two nodes.\n\n"
           "The ids from from_id to to_id, both included, or None within max_depth hops.")
      .def("subgraph", &subgraph, nb::arg("id").none(), nb::arg("max_depth") = 1,
           nb::arg("direction") = "outgoing", nb::arg("edge_type") = none,
           "Extract ego-graph around a node.\n\n"
           "{'node_ids': [...], 'edges': [...]}: the nodes within max_depth hops and every "
           "edge between two of them.")
      .def("expand", &expand, nb::arg("ids").none(), nb::arg("direction") = "outgoing",
           nb::arg("edge_type") = none,
           "Expand a list of IDs by following their edges (depth=1).\n\n"
           "The ids and their neighbours, each once.")
      .def(
          "edge_count",
          [](const VectorDatabase& db) {
            // The count is read under the store lock and returned as a Python int.
            return read_edges(db, [](const EdgeStore& edges) { return edges.edge_count(); });
          },
          "Number of edges in the graph.")
      .def(
          "edge_types",
          [](const VectorDatabase& db) {
            // The types are copied out under the lock and turned into a list of str afterwards.
            return to_py(read_edges(db, [](const EdgeStore& edges) { return edges.edge_types(); }));
          },
          "Get all unique edge types.")
      .def(
          "node_ids",
          [](const VectorDatabase& db) {
            // Gives the ids that appear in some edge, whether or not they are records.
            return to_py(read_edges(db, [](const EdgeStore& edges) { return edges.node_ids(); }));
          },
          "Get all node IDs with edges.");
}

}  // namespace vellox::python
