import pytest
import vellox

MEM = ":memory:"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"m": 3}, "m must be between 4 and 64, got 3"),
        ({"m": 65}, "m must be between 4 and 64, got 65"),
        ({"quantization": "int8"}, "Unknown quantization mode: 'int8'. Valid: True, 'sq8'"),
        ({"quantization": 1}, "quantization must be True, False, or 'sq8'"),
        ({"m": 16, "ef_construction": 8}, "ef_construction (8) must be >= m (16)"),
        (
            {"metric": "Manhattan"},
            "Unknown metric: 'Manhattan'. Valid: l2, euclidean, cosine, cos, dot, ip, inner_product",
        ),
        ({"config": {"hnsw": None}}, "'hnsw' must be a dict"),
        ({"config": {"hnsw": {"m": "8"}}}, "config 'hnsw' setting 'm' must be a non-negative integer"),
        ({"config": {"hnsw": {"M": 8}}}, "Unknown 'hnsw' setting: 'M'. Valid: m, ef_construction, ef_search"),
        ({"config": {"text": {}}}, "Unknown config key: 'text'. Valid: hnsw"),
        ({"quantization": True, "metric": "cosine"}, "Quantization only supports L2 distance, got metric='cosine'"),
        # the first failing check wins
        ({"m": 3, "quantization": "int8", "metric": "bad"}, "m must be between 4 and 64, got 3"),
        ({"quantization": "int8", "metric": "bad"}, "Unknown quantization mode: 'int8'. Valid: True, 'sq8'"),
    ],
)
def test_open_rejects_bad_options(kwargs, message):
    with pytest.raises(ValueError) as info:
        vellox.open(MEM, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"m": 4},
        {"m": 64},
        {"ef_construction": 8},
        {"quantization": "SQ8"},
        {"quantization": "Scalar"},
        {"quantization": False},
        {"quantization": True, "metric": "Euclidean"},
        {"metric": "COSINE"},
        {"metric": "dot"},
        {"metric": "IP"},
        {"rescore": True, "oversample": 2},
        {"config": {"hnsw": {"m": 8, "ef_construction": 40}}},
    ],
)
def test_open_accepts_good_options(kwargs):
    assert isinstance(vellox.open(MEM, **kwargs), vellox.VectorDatabase)


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        ({"m": "16"}, "m"),
        ({"dimensions": None}, "dimensions"),
        ({"ef_search": 1.5}, "ef_search"),
        ({"metric": 5}, "metric"),
        ({"config": [1]}, "config"),
        ({"rescore": 1}, "rescore"),
        ({"oversample": "x"}, "oversample"),
    ],
)
def test_open_wrong_types_name_the_argument(kwargs, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        vellox.open(MEM, **kwargs)


def test_open_path_must_be_str():
    with pytest.raises(TypeError, match="'path'"):
        vellox.open(5)


def test_negative_integer_raises_the_standard_conversion_error():
    with pytest.raises(OverflowError):
        vellox.open(MEM, dimensions=-1)


def test_memory_store_defaults():
    db = vellox.open(MEM)
    assert db.dimensions == 128
    assert db.stats() == {"dimensions": 128, "count": 0, "path": MEM}
    info = db.info()
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (16, 100, 100)
    assert info["metric"] == "L2" and info["is_persistent"] is False and info["quantization"] is False
    assert db.is_multi_vector is False and db.embedding_fn is None


def test_options_reach_the_store():
    db = vellox.open(MEM, dimensions=3, m=8, ef_construction=40, ef_search=50, quantization="sq8")
    info = db.info()
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (8, 40, 50)
    assert info["metric"] == "L2" and info["quantization"] is True
    assert vellox.open(MEM, metric="cosine").info()["metric"] == "Cosine"
    assert db.set("a", [1, 2, 3]) == 1


def test_existing_ordinary_file_gives_a_working_non_persistent_store(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("not a database")
    with pytest.warns(RuntimeWarning, match=f"'{path}' is an existing file that is not a vellox database"):
        db = vellox.open(str(path), dimensions=2)
    db.set("a", [1, 2])
    assert len(db) == 1
    assert db.info()["is_persistent"] is False
    assert db.stats()["path"] == str(path)


def test_a_path_like_opens_the_same_database_as_its_text(tmp_path):
    with vellox.open(tmp_path / "db", dimensions=3) as db:
        db.set("a", [1, 2, 3])
    db.close()
    with vellox.open(str(tmp_path / "db.vell")) as db:
        assert list(db.ids()) == ["a"]
        assert db.info()["is_persistent"] is True


@pytest.mark.parametrize("name", ["", ".", "..", "sub/", "sub/.", "sub/.."])
def test_a_path_naming_a_directory_is_refused_and_creates_nothing(tmp_path, monkeypatch, name):
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^Database path (is empty|'.*' names a directory)$"):
        vellox.open(name, dimensions=3)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sub"]
    assert list((tmp_path / "sub").iterdir()) == []


def test_a_missing_directory_is_a_runtime_error_naming_it(tmp_path):
    missing = tmp_path / "no" / "such"
    with pytest.raises(RuntimeError) as info:
        vellox.open(str(missing / "db"), dimensions=3)
    assert str(missing) in str(info.value) and "No such file or directory" in str(info.value)


@pytest.mark.parametrize("path", [MEM, "file"])
def test_config_hnsw_takes_effect_where_no_option_is_given(tmp_path, path):
    path = path if path == MEM else str(tmp_path / path)
    db = vellox.open(path, dimensions=3, ef_search=7, config={"hnsw": {"m": 8, "ef_search": 50}})
    info = db.info()
    assert (info["hnsw_m"], db.ef_search) == (8, 7)


@pytest.mark.parametrize("multi_vector, error", [
    (5, ValueError), (True, RuntimeError), ({"repetitions": 4}, RuntimeError)])
def test_a_refused_multi_vector_configuration_creates_nothing(tmp_path, multi_vector, error):
    # The default projection (16) cannot exceed a token dimension of 3.
    for path in (MEM, str(tmp_path / "db")):
        with pytest.raises(error):
            vellox.open(path, dimensions=3, multi_vector=multi_vector)
    assert list(tmp_path.iterdir()) == []


def test_every_metric_name_the_store_knows_opens_a_store():
    for name, metric in [("L2", "L2"), ("euclidean", "L2"), ("cos", "Cosine"), ("Cosine", "Cosine"),
                         ("dot", "InnerProduct"), ("IP", "InnerProduct"), ("inner_product", "InnerProduct")]:
        assert vellox.open(MEM, dimensions=3, metric=name).info()["metric"] == metric


def test_module_attributes():
    assert vellox.VectorDatabaseIdIterator
    assert not hasattr(vellox, "VectorDatabaseIterator")
    assert "High-performance embedded vector database" in vellox.VectorDatabase.__doc__
