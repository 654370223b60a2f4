"""Keyword search, hybrid search and the text index's life with the store."""

import os
import re
import shutil

import numpy as np
import pytest
import vellox

NOT_ENABLED = "Text search not enabled. Call enable_text_search() first."


def text_db(path=":memory:"):
    db = vellox.open(path, dimensions=3)
    db.set([
        {"id": "fox", "vector": [1, 0, 0], "text": "the quick brown fox", "metadata": {"g": 1}},
        {"id": "dog", "vector": [0, 1, 0], "text": "a lazy dog sleeps", "metadata": {"g": 2}},
        {"id": "cat", "vector": [0, 0, 1], "text": "a cat chases the dog"},
    ])
    return db


def ids(hits):
    return [hit["id"] for hit in hits]


def embed(texts):
    return [[1.0, 0.0, 0.0] for _ in texts]


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.search_text("dog", 0), ValueError, "k must be greater than 0"),
    (lambda db: db.search_hybrid([1, 0, 0], "dog", k=0), ValueError, "k must be greater than 0"),
    (lambda db: db.search_hybrid([1, 0, 0], "dog", alpha=2.0), ValueError,
     "alpha must be between 0.0 and 1.0, got 2"),
    (lambda db: db.search_hybrid([1, 0, 0], "dog", alpha=-0.1), ValueError,
     "alpha must be between 0.0 and 1.0, got -0.1"),
    (lambda db: db.search_hybrid([1, 0, 0], "dog", alpha=float("nan")), ValueError,
     "alpha must be between 0.0 and 1.0, got nan"),
    (lambda db: db.search_hybrid([1, 0, 0], "dog", rrf_k=0), ValueError,
     "rrf_k must be greater than 0"),
    # k is checked before alpha, alpha before rrf_k
    (lambda db: db.search_hybrid([1, 0, 0], "dog", k=0, alpha=5.0, rrf_k=0), ValueError,
     "k must be greater than 0"),
    (lambda db: db.search_hybrid([1, 0, 0], "dog", alpha=5.0, rrf_k=0), ValueError,
     "alpha must be between 0.0 and 1.0, got 5"),
    (lambda db: db.search_hybrid("a string"), ValueError,
     "String query requires an embedding function. Pass embedding_fn to open() or provide "
     "(vector, text) arguments."),
    (lambda db: db.search_hybrid([1, 0, 0]), ValueError,
     "query_text is required when query_vector is provided"),
    (lambda db: db.search_hybrid([1, 0], "dog"), ValueError,
     "Query vector dimension 2 does not match store dimension 3"),
    (lambda db: db.search_hybrid([1, 0, 0], "dog", filter=[1]), TypeError,
     "search_hybrid() argument 'filter' must be dict, not list"),
    (lambda db: db.search_text("-dog", 3), RuntimeError, "Invalid query: "),
    (lambda db: db.search_text("dog AND", 3), RuntimeError, "Invalid query: "),
    (lambda db: db.search_hybrid([1, 0, 0], "NOT dog"), RuntimeError, "Invalid query: "),
])
def test_argument_and_query_errors(call, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        call(text_db())


def test_without_a_text_index():
    db = vellox.open(":memory:", dimensions=3)
    db.set("a", [1, 0, 0])
    assert not db.has_text_search()
    for call in (lambda: db.search_text("a", 1), lambda: db.search_hybrid([1, 0, 0], "a")):
        with pytest.raises(RuntimeError, match="^" + re.escape(NOT_ENABLED) + "$"):
            call()
    # The dimension is checked before the index.
    with pytest.raises(ValueError, match="Query vector dimension 2"):
        db.search_hybrid([1, 0], "a")
    # Text given to update() without an index only goes into the metadata.
    db.update("a", text="hello")
    assert db.get("a")["metadata"] == {"text": "hello"}
    assert not db.has_text_search()


def test_keyword_search_ranks_upserts_and_deletes():
    db = text_db()
    assert db.has_text_search()
    assert db.search_text("   ", 5) == []
    hits = db.search_text("dog", 5)
    assert sorted(ids(hits)) == ["cat", "dog"]
    assert hits[0]["score"] >= hits[1]["score"] > 0
    fox = db.search_text("fox", 1)
    assert list(fox[0]) == ["id", "score", "metadata"]
    assert fox[0]["metadata"] == {"g": 1, "text": "the quick brown fox"}
    assert ids(db.search_text('"lazy dog"', 5)) == ["dog"]
    assert ids(db.search_text("dog -cat", 5)) == ["dog"]
    assert ids(db.search_text("text:Quick", 5)) == ["fox"]
    assert ids(db.search_text("+chases dog", 5)) == ["cat"]
    # An upsert replaces the text; a delete removes it.
    db.set([{"id": "fox", "vector": [1, 0, 0], "text": "a sleeping fox"}])
    assert db.search_text("quick", 5) == []
    assert ids(db.search_text("sleeping", 5)) == ["fox"]
    db.update("dog", text="an old hound")
    assert ids(db.search_text("hound", 5)) == ["dog"]
    assert db.search_text("lazy", 5) == []
    assert db.get("dog")["metadata"] == {"g": 2, "text": "an old hound"}
    assert db.delete("cat") == 1
    assert db.search_text("chases", 5) == []
    assert db.delete_by_filter({"text": "a sleeping fox"}) == 1
    assert db.search_text("fox", 5) == []


def test_a_failed_write_leaves_no_text():
    db = text_db()
    with pytest.raises(ValueError, match="dimension"):
        db.set([{"id": "bad", "vector": [1, 0], "text": "orphan words"}])
    with pytest.raises(ValueError):
        db.set([{"id": "ok", "vector": [1, 0, 0], "text": "fine words"},
                {"id": "bad", "vector": [1, 0], "text": "orphan words"}])
    assert db.search_text("orphan", 5) == []
    assert db.search_text("fine", 5) == []
    assert "bad" not in db and "ok" not in db


def test_an_id_ranked_first_by_both_sides_scores_one_over_61():
    db = text_db()
    hits = db.search_hybrid([1, 0, 0], "quick fox", k=3, alpha=0.5, rrf_k=60, subscores=True)
    assert hits[0]["id"] == "fox"
    assert hits[0]["score"] == float(np.float32(0.5) * np.float32(1 / np.float32(61)) * 2)
    assert hits[0]["score"] == pytest.approx(1 / 61)
    assert hits[0]["keyword_score"] > 0 and hits[0]["semantic_score"] == 0.0
    assert list(hits[0]) == ["id", "score", "metadata", "keyword_score", "semantic_score"]
    # Found by the dense side only: no keyword score.
    only_dense = [h for h in hits if h["id"] == "dog"][0]
    assert only_dense["keyword_score"] is None and only_dense["semantic_score"] > 0
    assert list(db.search_hybrid([1, 0, 0], "fox")[0]) == ["id", "score", "metadata"]


def test_alpha_zero_and_one_let_one_side_decide():
    db = text_db()
    # dense order for [0, 0, 1]: cat, then fox and dog; keyword "dog": dog, cat
    dense_only = db.search_hybrid([0, 0.1, 1], "lazy", k=3, alpha=1.0, subscores=True)
    assert ids(dense_only) == ["cat", "dog", "fox"]
    keyword_only = db.search_hybrid([0, 0.1, 1], "lazy", k=3, alpha=0.0, subscores=True)
    assert keyword_only[0]["id"] == "dog" and keyword_only[0]["score"] > 0
    assert all(hit["score"] == 0.0 for hit in keyword_only[1:])


def test_filters_apply_inside_both_searches():
    db = vellox.open(":memory:", dimensions=3)
    # Many keyword matches outside the filter rank above the one inside it:
    # a filter applied after fetching would leave the keyword side empty.
    items = [{"id": "n%d" % i, "vector": [1, 0, 0], "text": "apple apple apple",
              "metadata": {"keep": False}} for i in range(60)]
    items.append({"id": "kept", "vector": [0, 0, 1], "text": "apple pie with many more words here",
                  "metadata": {"keep": True}})
    items.append({"id": "bare", "vector": [0, 0, 1], "text": "apple"})  # {"text": "apple"}
    db.set(items)
    # Written again without text: a plain write keeps the indexed text.
    db.set("bare", [0, 0, 1])
    assert "bare" in ids(db.search_text("apple", 70))
    assert db.search_hybrid([1, 0, 0], "apple", k=70, filter={"text": "apple"}) == []
    hits = db.search_hybrid([1, 0, 0], "apple", k=1, filter={"keep": True}, subscores=True)
    assert ids(hits) == ["kept"]
    assert hits[0]["keyword_score"] is not None and hits[0]["semantic_score"] is not None
    assert db.search_hybrid([1, 0, 0], "apple", k=5, filter={"keep": "nothing"}) == []


def test_a_string_query_drives_both_sides():
    db = vellox.open(":memory:", dimensions=3, embedding_fn=embed)
    db.set([{"id": "fox", "vector": [1, 0, 0], "text": "quick fox"},
            {"id": "dog", "vector": [0, 1, 0], "text": "lazy dog"}])
    both = db.search_hybrid("dog", k=2, subscores=True)
    assert ids(both) == ["dog", "fox"] or both[0]["score"] == both[1]["score"]
    assert {h["id"]: h["keyword_score"] is not None for h in both} == {"dog": True, "fox": False}
    other = db.search_hybrid("dog", query_text="fox", k=2, subscores=True)
    assert ids(other)[0] == "fox"


def test_enable_twice_and_in_memory_index():
    db = vellox.open(":memory:", dimensions=3)
    assert db.enable_text_search(buffer_mb=20) is None
    db.enable_text_search()
    assert db.has_text_search()
    assert db.search_text("anything", 3) == []


def test_text_survives_reopen_under_either_spelling(tmp_path):
    path = str(tmp_path / "db")
    db = text_db(path)
    db.delete("cat")
    db.flush()
    db.set([{"id": "owl", "vector": [1, 1, 0], "text": "a night owl"}])  # logged, not flushed
    info = db.info()
    # Searching neither flushes nor empties the log.
    assert ids(db.search_text("owl", 3)) == ["owl"]
    assert db.info()["wal_entries"] == info["wal_entries"]
    db.close()
    assert os.path.isdir(path + "/text_index")
    for spelling in (path, path + ".vell"):
        db = vellox.open(spelling)
        assert db.has_text_search()
        assert ids(db.search_text("owl", 3)) == ["owl"]
        assert ids(db.search_text("dog", 3)) == ["dog"]
        assert db.search_text("chases", 3) == []
        db.set([{"id": "late", "vector": [0, 1, 1], "text": "written via %s" % spelling[-4:]}])
        db.close()
    db = vellox.open(path)
    assert sorted(ids(db.search_text("written", 5))) == ["late"]
    db.compact()
    db.close()
    db = vellox.open(path + ".vell")
    assert sorted(ids(db.search_text("owl dog written", 5))) == ["dog", "late", "owl"]
    db.close()


def test_a_database_opened_as_vell_keeps_its_index_beside_the_main_file(tmp_path):
    db = text_db(str(tmp_path / "x.vell"))
    db.close()
    assert os.path.isdir(tmp_path / "x" / "text_index")
    assert ids(vellox.open(str(tmp_path / "x")).search_text("fox", 2)) == ["fox"]


def test_a_lost_or_damaged_index_directory(tmp_path):
    path = str(tmp_path / "db")
    text_db(path).close()
    for name in os.listdir(path + "/text_index"):
        with open(os.path.join(path, "text_index", name), "wb") as f:
            f.write(b"garbage")
    with pytest.raises(RuntimeError, match="Failed to open the text index"):
        vellox.open(path)
    # Everything was committed, so a lost directory takes only the index.
    shutil.rmtree(path + "/text_index")
    db = vellox.open(path)
    assert not db.has_text_search() and len(db) == 3
