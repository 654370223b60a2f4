import math
import random

import pytest
import vellox

NAN = float("nan")
INF = float("inf")
BIG = 2**53  # 2**53 + 1 rounds to the same double


# ---------------------------------------------------------------- a plain-Python evaluator

def kind(v):
    if v is None:
        return "null"
    for t, name in ((bool, "bool"), (int, "int"), (float, "float"), (str, "str"), (list, "list"), (dict, "dict")):
        if isinstance(v, t):
            return name
    raise TypeError(v)


def json_eq(a, b):
    """Equality as filters see it: an int never equals a float, a bool is no number."""
    if kind(a) != kind(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(json_eq(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(json_eq(a[k], b[k]) for k in a)
    return a == b


def is_number(v):
    return kind(v) in ("int", "float")


COMPARE = {
    "$gt": lambda x, t: x > t,
    "$gte": lambda x, t: x >= t,
    "$lt": lambda x, t: x < t,
    "$lte": lambda x, t: x <= t,
}


def condition(field, op, operand, m):
    present = field in m
    value = m.get(field)
    if op == "$eq":
        return present and json_eq(value, operand)
    if op == "$ne":
        return not present or not json_eq(value, operand)
    if op in COMPARE:
        return present and is_number(value) and COMPARE[op](float(value), float(operand))
    if op == "$in":
        return present and any(json_eq(value, x) for x in operand)
    if op == "$contains":
        return present and isinstance(value, str) and operand in value
    raise AssertionError(op)


def evaluate(f, m):
    """Every key of a filter dict is one more condition, all combined with AND."""
    results = []
    for key, value in f.items():
        if key == "$and":
            results.append(all(evaluate(x, m) for x in value))
        elif key == "$or":
            results.append(any(evaluate(x, m) for x in value))
        elif key == "$not":
            results.append(not evaluate(value, m))
        elif isinstance(value, dict):
            results.extend(condition(key, op, operand, m) for op, operand in value.items())
        else:
            results.append(key in m and json_eq(m[key], value))
    return all(results)


# ---------------------------------------------------------------- data

def random_metadata(rng):
    m = {}
    if rng.random() < 0.85:
        m["n"] = rng.choice([0, 1, 2, 3, -1, 0.0, 1.0, 1.5, 2.0, -0.0, BIG, BIG + 1, True])
    if rng.random() < 0.8:
        m["s"] = rng.choice(["a", "ab", "bb", "cat", "", "A"])
    if rng.random() < 0.7:
        m["b"] = rng.random() < 0.5
    if rng.random() < 0.7:  # a field whose values are of several kinds
        m["mix"] = rng.choice(["x", 3, 3.0, None, [1, 2], {"k": 1}, False])
    if rng.random() < 0.1:
        m["a.b"] = 1
    return m


@pytest.fixture(scope="module")
def records():
    rng = random.Random(5)
    # Every tenth record is stored without metadata, which reads as {}.
    return [random_metadata(rng) if i % 10 else {} for i in range(400)]


def make_db(records):
    db = vellox.open(":memory:", dimensions=2)
    ids = [f"r{i}" for i in range(len(records))]
    db.set(ids=ids[::2], vectors=[[i, 0] for i in range(0, len(records), 2)], metadatas=records[::2])
    for i in range(1, len(records), 2):  # the single-record write path too
        db.set(ids[i], [i, 0], records[i] or None)
    return db


FILTERS = [
    {"n": 1},
    {"n": 1.0},
    {"n": -0.0},
    {"n": True},
    {"n": {"$eq": 2}},
    {"n": {"$ne": 1}},
    {"n": {"$gt": 1}},
    {"n": {"$gte": 1.5}},
    {"n": {"$lt": 2}},
    {"n": {"$lte": True}},
    {"n": {"$gt": NAN}},
    {"n": {"$lte": NAN}},
    {"n": {"$lte": INF}},
    {"n": {"$gte": INF}},
    {"n": {"$gte": BIG}},
    {"n": BIG},
    {"n": BIG + 1},
    {"n": {"$gte": 1, "$lt": 3}},
    {"n": {"$in": [1, 2.0, "x"]}},
    {"n": {"$in": [1, None]}},
    {"n": {"$in": []}},
    {"s": "a"},
    {"s": "zzz"},
    {"s": {"$contains": "a"}},
    {"s": {"$contains": ""}},
    {"s": {"$in": ["a", "bb"]}},
    {"s": {"$ne": "a"}},
    {"b": False},
    {"b": 0},
    {"mix": None},
    {"mix": [1, 2]},
    {"mix": {"$eq": {"k": 1}}},
    {"mix": "x"},
    {"mix": 3},
    {"mix": {"$gt": 2}},
    {"mix": {"$in": [3.0, "x"]}},
    {"a.b": 1},
    {"missing": 1},
    {"missing": {"$ne": 1}},
    {"$and": [{"n": {"$gte": 1}}, {"s": "a"}]},
    {"$or": [{"b": False}, {"s": {"$contains": "c"}}]},
    {"$or": [{"b": False}, {"s": {"$ne": "a"}}]},
    {"$not": {"n": 1}},
    {"$not": {"$not": {"n": 1}}},
    {"s": "a", "$or": [{"n": 1}, {"n": 2}]},
    {"$and": [{"b": True}], "n": {"$gt": 0}},
    {"$or": [{"s": "a"}], "$and": [{"b": True}]},
    {"$not": {"s": "a"}, "b": True},
    {},
    {"x": {}},
    {"$and": []},
    {"$or": []},
    {"$not": {}},
]


def forms(f):
    """The filter itself (answered from the index where it can be), a form the
    index cannot answer at all (every record read), and a form the index only
    narrows down (candidates confirmed record by record)."""
    return {
        "as given": f,
        "record": {"$or": [f, {"nowhere": {"$contains": "\0"}}]},
        "candidates": {"$and": [f, {"nowhere": {"$ne": 0}}]},
    }


@pytest.mark.parametrize("f", FILTERS, ids=[repr(f) for f in FILTERS])
def test_count_agrees_with_plain_python_in_every_form(records, f):
    db = make_db(records)
    for name, g in forms(f).items():
        expected = sum(evaluate(g, m) for m in records)
        assert db.count(g) == expected, name
        assert db.count(filter=g) == expected, name


@pytest.mark.parametrize("f", FILTERS[::3], ids=[repr(f) for f in FILTERS[::3]])
def test_delete_by_filter_removes_exactly_the_matching_records(records, f):
    db = make_db(records)
    expected = {f"r{i}" for i, m in enumerate(records) if evaluate(f, m)}
    assert db.delete_by_filter(f) == len(expected)
    assert set(db.ids()) == {f"r{i}" for i in range(len(records))} - expected
    assert db.count(f) == 0
    assert db.delete_by_filter(f) == 0


def test_index_follows_updates_and_replacements():
    db = vellox.open(":memory:", dimensions=2)
    db.set(ids=["a", "b"], vectors=[[0, 0], [1, 1]], metadatas=[{"k": 1}, {"k": 2}])
    db.update("a", metadata={"k": 2})
    assert db.count({"k": 1}) == 0 and db.count({"k": 2}) == 2
    db.update("a", vector=[5, 5])  # moves to a new slot, keeps its metadata
    assert db.count({"k": 2}) == 2
    db.set("b", [1, 1], {"k": 1.0})
    assert db.count({"k": 1}) == 0 and db.count({"k": 1.0}) == 1 and db.count({"k": {"$lte": 1}}) == 1
    db.delete("b")
    assert db.count({"k": {"$lte": 1}}) == 0


def test_sibling_keys_of_logical_operators_are_never_dropped():
    db = vellox.open(":memory:", dimensions=2)
    db.set(
        ids=["a1", "a2", "b1", "b2"],
        vectors=[[0, 0]] * 4,
        metadatas=[{"tenant": "a", "n": 1}, {"tenant": "a", "n": 2}, {"tenant": "b", "n": 1}, {"tenant": "b", "n": 2}],
    )
    assert db.delete_by_filter({"tenant": "a", "$or": [{"n": 1}, {"n": 3}]}) == 1
    assert sorted(db.ids()) == ["a2", "b1", "b2"]
    assert db.count({"$and": [{"n": 1}], "tenant": "a"}) == 0
    assert db.count({"$or": [{"n": 1}], "$and": [{"tenant": "b"}]}) == 1


def nested(depth):
    """A filter whose dicts and lists are nested `depth` levels deep."""
    f = {"x": 1}
    level = 1
    while level + 1 <= depth:
        f = {"$not": f}
        level += 1
    return f


TOO_DEEP = "Filter nesting depth exceeds maximum 64"


def self_containing():
    f = {}
    f["$not"] = f
    return f


def self_containing_list():
    items = []
    items.append({"$or": items})
    return {"$and": items}


def doubled(item, levels, wrap):
    """`levels` times: a list holding the previous list twice (one object,
    two references), each step wrapped by `wrap`: 2**levels leaves, shallow."""
    items = [item]
    for _ in range(levels):
        items = [wrap(items + items)]
    return items


TOO_MANY = "Filter node count exceeds maximum 1000000"


@pytest.mark.parametrize(
    "f, error, message",
    [
        ({"$and": {"x": 1}}, ValueError, "$and must be an array of filters"),
        ({"$and": ({"x": 1},)}, ValueError, "$and must be an array of filters"),
        ({"$and": [{"x": 1}, 3]}, ValueError, "Each $and element must be a dict"),
        ({"$or": "x"}, ValueError, "$or must be an array of filters"),
        ({"$or": [[]]}, ValueError, "Each $or element must be a dict"),
        ({"$not": [{"x": 1}]}, ValueError, "$not must be a filter dict"),
        ({"x": {"eq": 1}}, ValueError, "Unknown filter operator: eq"),
        ({"meta": {"a": 1}}, ValueError, "Unknown filter operator: a"),
        ({"x": {"$gt": 1, "$and": [{}]}}, ValueError, "Unknown filter operator: $and"),
        # a misspelled logical operator is no field name: delete_by_filter must not delete nothing
        ({"$nor": [{"x": 1}]}, ValueError, "Unknown filter operator: $nor"),
        ({"$Or": [{"x": 1}]}, ValueError, "Unknown filter operator: $Or"),
        ({"$or": [{"$eq": 1}]}, ValueError, "Unknown filter operator: $eq"),
        ({"x": {"$eq": object()}}, ValueError, "Unsupported type 'object' for metadata. Supported: str, int, float, bool, None, list, dict"),
        ({1: 2}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"x": {2: 1}}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"x": {"$gt": "3"}}, TypeError, "must be real number, not str"),
        ({"x": {"$lte": None}}, TypeError, "must be real number, not NoneType"),
        ({"x": {"$in": (1, 2)}}, TypeError, "'tuple' object cannot be converted to 'list'"),
        ({"x": {"$contains": 1}}, TypeError, "'int' object cannot be converted to 'str'"),
        (nested(65), ValueError, TOO_DEEP),
        (nested(100_000), ValueError, TOO_DEEP),
        ({"$and": [nested(63)]}, ValueError, TOO_DEEP),  # dict, list, then 63 more
        (self_containing(), ValueError, TOO_DEEP),
        (self_containing_list(), ValueError, TOO_DEEP),
        # shared lists, parsed once per reference: 2**30 nodes 61 levels deep
        (doubled({"x": 1}, 30, lambda items: {"$or": items})[0], ValueError, TOO_MANY),
        ({"x": {"$in": doubled(1, 30, lambda items: items)}}, ValueError, TOO_MANY),
        ({"x": doubled(1, 30, lambda items: items)}, ValueError, TOO_MANY),
        # the first failure in the dict's own order is the one reported
        ({"x": {"$bad": 1}, "$or": 5}, ValueError, "Unknown filter operator: $bad"),
        ({"$or": 5, "x": {"$bad": 1}}, ValueError, "$or must be an array of filters"),
    ],
)
def test_malformed_filters_raise_before_anything_changes(f, error, message):
    db = vellox.open(":memory:", dimensions=2)
    db.set(ids=["a", "b"], vectors=[[0, 0], [1, 1]], metadatas=[{"x": 1}, {"x": 2}])
    calls = [
        lambda: db.count(f),
        lambda: db.delete_by_filter(f),
        lambda: db.search([0, 0], k=1, filter=f),
        lambda: db.search_batch([[0, 0]], k=1, filter=f),
    ]
    for call in calls:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message
    assert len(db) == 2


def test_large_filters_within_the_node_budget_are_answered():
    db = vellox.open(":memory:", dimensions=2)
    db.set(ids=["a", "b"], vectors=[[0, 0], [1, 1]], metadatas=[{"x": 1}, {"x": 2}])
    assert db.count({"x": {"$in": list(range(2, 500_000))}}) == 1
    assert db.count(doubled({"x": 1}, 15, lambda items: {"$or": items})[0]) == 1


def test_depth_limit_is_the_metadata_limit():
    db = vellox.open(":memory:", dimensions=2)
    db.set("a", [0, 0], {"x": 1})
    # nested(d) wraps {"x": 1} in d - 1 "$not"s
    assert db.count(nested(64)) == 0
    assert db.count(nested(63)) == 1
    assert db.count({"$and": [nested(62)]}) == 0  # 64 levels: dict, list, then 62


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda db: db.count([("x", 1)]), "filter"),
        (lambda db: db.delete_by_filter(None), "filter"),
        (lambda db: db.delete_by_filter("x"), "filter"),
        (lambda db: db.search([0, 0], k=1, filter=[1]), "filter"),
    ],
)
def test_filter_must_be_a_dict(call, argument):
    db = vellox.open(":memory:", dimensions=2)
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call(db)


def test_hostile_operands_cannot_change_the_filter_under_the_parser():
    db = vellox.open(":memory:", dimensions=2)
    db.set(ids=["a", "b"], vectors=[[0, 0], [1, 1]], metadatas=[{"x": 1}, {"x": 2}])
    values = [1]

    class Shrinks:
        def __index__(self):
            values.clear()
            return 2

    values.append(Shrinks())
    assert db.count({"x": {"$in": values}}) == 2  # both read before the list emptied


def test_filters_work_on_a_reopened_store_and_deletes_by_filter_last(tmp_path):
    path = str(tmp_path / "filtered")
    db = vellox.open(path, dimensions=2)
    db.set(ids=["a", "b", "c"], vectors=[[0, 0], [1, 1], [2, 2]],
           metadatas=[{"k": 1, "s": "x"}, {"k": 1.0, "s": "y"}, {"k": 2, "s": "x"}])
    db.set("d", [3, 3], {"k": 1, "s": "z"})  # a logged single write
    db.close()
    db = vellox.open(path)
    assert db.count({"k": 1}) == 2 and db.count({"k": 1.0}) == 1
    assert [h["id"] for h in db.search([0, 0], k=4, filter={"s": "x"})] == ["a", "c"]
    assert db.delete_by_filter({"k": 1, "s": {"$ne": "z"}}) == 1
    db.close()
    db = vellox.open(path)
    assert sorted(db.ids()) == ["b", "c", "d"]
    assert db.count({"k": 1}) == 1
