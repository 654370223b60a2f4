"""Embedded vector database: HNSW search, metadata, and single-file storage."""

import os
from collections.abc import Callable, Iterator, Sequence
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

Vector = Union[Sequence[float], npt.NDArray[np.float32]]
Vectors = Union[Sequence[Sequence[float]], npt.NDArray[np.float32]]
Metadata = Any  # JSON-convertible: str, int, float, bool, None, list, dict; at most 64 levels deep
EmbeddingFn = Callable[[list[str]], Union[npt.NDArray[np.float32], Sequence[Sequence[float]]]]
Record = dict[str, Any]  # {"id": str, "vector": list[float], "metadata": Any}
SearchHit = dict[str, Any]  # {"id", "distance", "score", "metadata"}
# Token embeddings of a multi-vector document or query, one row per token: a C-contiguous 2-D
# float32 array or a list of sequences of numbers.
TokenMatrix = Union[list[Sequence[float]], npt.NDArray[np.float32]]
# {"field": value} (equality), {"field": {"$eq" | "$ne" | "$gt" | "$gte" | "$lt" | "$lte" |
# "$in" | "$contains": operand, ...}}, {"$and": [Filter, ...]}, {"$or": [Filter, ...]},
# {"$not": Filter}; every key of a dict is one more condition, all combined with AND. At most
# 64 levels of dicts and lists deep.
Filter = dict[str, Any]

def open(
    path: Union[str, os.PathLike[str]],
    dimensions: int = 0,
    m: Optional[int] = None,
    ef_construction: Optional[int] = None,
    ef_search: Optional[int] = None,
    quantization: Union[None, bool, str] = None,
    metric: Optional[str] = None,
    multi_vector: Union[None, bool, dict[str, Any]] = None,
    config: Optional[dict[str, Any]] = None,
    embedding_fn: Optional[EmbeddingFn] = None,
    rescore: Optional[bool] = None,
    oversample: Optional[float] = None,
) -> VectorDatabase:
    """Opens or creates a database; ":memory:" gives a store that lives only in memory.

    metric: l2 (or euclidean), cosine (or cos), dot (or ip, inner_product). config={"hnsw": {"m",
    "ef_construction", "ef_search"}} sets what the arguments of those names leave unset.
    multi_vector: True, or a dict with any of "repetitions" (default 8), "partition_bits" (4),
    "seed" (42), "d_proj" (16; None: no projection) and "pool_factor" (None), creates a store of
    documents made of token embeddings; `dimensions` is then the token dimension. An existing
    database keeps what it was created as.

    The path is resolved once, here (a symbolic link to the main file opens its target), and a
    database still open at a normal interpreter exit is closed then."""

class VectorDatabase:
    """High-performance embedded vector database."""

    # records
    def set(
        self,
        id_or_items: Union[None, str, list[dict[str, Any]]] = None,
        vector: Optional[Vector] = None,
        metadata: Optional[dict[str, Any]] = None,
        *,
        ids: Optional[Sequence[str]] = None,
        vectors: Optional[Vectors] = None,
        metadatas: Optional[list[Metadata]] = None,
        document: Optional[str] = None,
        documents: Optional[Sequence[str]] = None,
    ) -> int:
        """Writes records; returns how many.

        On a multi-vector database only the list form writes documents: [{"id": str, "vectors":
        TokenMatrix, "metadata": optional}], in order, the first failure stopping the list (the
        documents before it stay written)."""
    def get(self, id: str) -> Optional[Record]: ...
    def get_batch(self, ids: Sequence[str]) -> list[Optional[Record]]: ...
    def update(
        self,
        id: str,
        vector: Optional[Vector] = None,
        metadata: Optional[Metadata] = None,
        text: Optional[str] = None,
    ) -> None: ...
    def delete(self, ids: Union[str, Sequence[str]]) -> int:
        """Deletes one id or a sequence of ids; returns how many were live.

        Durable when it returns; a crash keeps a deletion of several ids whole or not at all."""
    def delete_by_filter(self, filter: Filter) -> int:
        """Deletes the records whose metadata the filter dict selects; returns how many.

        Durable when it returns; a crash keeps it whole or not at all."""
    def exists(self, id: str) -> bool: ...
    def count(self, filter: Optional[Filter] = None) -> int: ...
    def is_empty(self) -> bool: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __contains__(self, id: str) -> bool: ...

    # search
    def search(
        self,
        query: Union[str, Vector, TokenMatrix],
        k: int,
        ef: Optional[int] = None,
        filter: Optional[Filter] = None,
        max_distance: Optional[float] = None,
        rerank: Optional[bool] = None,
        rerank_factor: Optional[int] = None,
    ) -> list[SearchHit]:
        """The k nearest records, nearest first.

        On a multi-vector database the query is a TokenMatrix and documents are ranked by their
        exact MaxSim score (distance = -score): every document of a store of up to 5000, else
        k * rerank_factor (default 20) candidates found by the documents' encodings.
        rerank=False ranks by the encodings alone. filter and max_distance are not supported
        there."""
    def search_batch(
        self,
        queries: Vectors,
        k: int,
        ef: Optional[int] = None,
        filter: Optional[Filter] = None,
        max_distance: Optional[float] = None,
    ) -> list[list[SearchHit]]: ...
    def _debug_search_timing(self, query: Vector, k: int, n_iterations: int = 100) -> dict[str, float]: ...

    # iteration and summaries
    def ids(self) -> VectorDatabaseIdIterator: ...
    def __iter__(self) -> Iterator[Record]: ...
    def items(self) -> list[Record]: ...
    def info(self) -> dict[str, Any]: ...
    def stats(self) -> dict[str, Any]: ...
    def flush(self) -> None:
        """Makes every write durable in the database's files, compacting first when more than
        a quarter of the record slots are deleted or superseded."""
    def close(self) -> None: ...
    def compact(self) -> int:
        """Removes the slots of deleted and superseded records, renumbering the live ones and
        rebuilding their graph; returns how many slots were removed. The files follow at the
        next flush."""
    def optimize(self) -> int:
        """Compacts, then merges the graph segments into one; returns the vectors merged."""
    # Sparse vectors: {dimension: weight}, or a sequence of dimensions (u32) with values=.
    def enable_sparse(self) -> None:
        """Enable sparse vector indexing for SPLADE-style retrieval."""
    def has_sparse(self) -> bool:
        """Check if sparse indexing is enabled."""
    def set_sparse(
        self,
        id: str,
        indices_or_dict: Union[dict[int, float], Sequence[int]],
        values: Optional[Sequence[float]] = None,
        metadata: Optional[Metadata] = None,
    ) -> None:
        """Insert or update a sparse vector.

        A new id becomes a record whose dense vector is zeros and which dense searches never
        return; an existing record keeps its vector and, unless metadata is given, its
        metadata."""
    def set_hybrid_sparse(
        self,
        id: str,
        vector: Vector,
        indices_or_dict: Union[dict[int, float], Sequence[int]],
        values: Optional[Sequence[float]] = None,
        metadata: Optional[Metadata] = None,
    ) -> None:
        """Insert or update both dense and sparse vectors together."""
    def sparse_search(
        self,
        indices_or_dict: Union[dict[int, float], Sequence[int]],
        values: Optional[Sequence[float]] = None,
        k: int = 10,
        filter: Optional[Filter] = None,
    ) -> list[dict[str, Any]]:
        """Search sparse vectors by dot product similarity.

        Dicts {"id", "score", "metadata"}, best first; only records sharing a dimension with
        the query."""
    def hybrid_sparse_search(
        self,
        query_vector: Vector,
        sparse_indices_or_dict: Union[dict[int, float], Sequence[int]],
        sparse_values: Optional[Sequence[float]] = None,
        k: int = 10,
        alpha: float = 0.5,
        filter: Optional[Filter] = None,
    ) -> list[dict[str, Any]]:
        """Hybrid dense + sparse search with Reciprocal Rank Fusion (RRF).

        Each side fetches 4k candidates; rank i (from 0) adds alpha / (i + 61) on the dense
        side and (1 - alpha) / (i + 61) on the sparse side."""
    def __enter__(self) -> VectorDatabase: ...
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> bool: ...

    # edges: typed, weighted, directed edges between ids (which need not be records). Edge
    # dicts are {"from_id", "to_id", "edge_type", "weight", "metadata"}; direction is
    # "outgoing", "incoming" or "both"; edge_type None follows every type.
    def add_edge(
        self, from_id: str, to_id: str, edge_type: str, weight: float = 1.0, metadata: Metadata = None
    ) -> None:
        """Add a typed directed edge between two document IDs (replacing the weight and metadata
        of an existing one). Durable when it returns."""
    def add_edges(self, edges: Sequence[dict[str, Any]]) -> int:
        """Batch add edges with a single WAL sync; returns the number of new edges."""
    def remove_edge(self, from_id: str, to_id: str, edge_type: str) -> bool:
        """Remove the edge of the given type between two nodes; False when there was none."""
    def get_edge(self, from_id: str, to_id: str, edge_type: str) -> Optional[dict[str, Any]]:
        """Look up a single edge by endpoints and type."""
    def get_edges(
        self, id: str, direction: str = "both", edge_type: Optional[str] = None
    ) -> list[dict[str, Any]]:
        """Get all edges for a node in the given direction."""
    def neighbors(
        self, id: str, direction: str = "outgoing", edge_type: Optional[str] = None
    ) -> list[str]:
        """Get neighbor IDs for a node (one per edge)."""
    def node_degree(
        self, id: str, direction: str = "both", edge_type: Optional[str] = None
    ) -> int:
        """Count edges for a node without allocating."""
    def traverse(
        self,
        start_id: str,
        direction: str = "outgoing",
        max_depth: int = 1,
        edge_type: Optional[str] = None,
    ) -> list[str]:
        """BFS traversal from a starting node: the ids reached, in discovery order."""
    def traverse_edges(
        self,
        start_id: str,
        direction: str = "outgoing",
        max_depth: int = 1,
        edge_type: Optional[str] = None,
    ) -> list[dict[str, Any]]:
        """BFS traversal returning discovery edges: {"id", "depth", "edge"} per node reached."""
    def has_path(
        self,
        from_id: str,
        to_id: str,
        direction: str = "outgoing",
        max_depth: int = 10,
        edge_type: Optional[str] = None,
    ) -> bool:
        """Check if a path exists between two nodes."""
    def shortest_path(
        self,
        from_id: str,
        to_id: str,
        direction: str = "outgoing",
        max_depth: int = 10,
        edge_type: Optional[str] = None,
    ) -> Optional[list[str]]:
        """Find shortest path between two nodes (both ends included)."""
    def subgraph(
        self,
        id: str,
        max_depth: int = 1,
        direction: str = "outgoing",
        edge_type: Optional[str] = None,
    ) -> dict[str, Any]:
        """Extract ego-graph around a node: {"node_ids": [...], "edges": [...]}."""
    def expand(
        self, ids: Sequence[str], direction: str = "outgoing", edge_type: Optional[str] = None
    ) -> list[str]:
        """Expand a list of IDs by following their edges (depth=1); each id once."""
    def edge_count(self) -> int:
        """Number of edges in the graph."""
    def edge_types(self) -> list[str]:
        """Get all unique edge types."""
    def node_ids(self) -> list[str]:
        """Get all node IDs with edges."""
    @property
    def ef_search(self) -> int: ...
    @ef_search.setter
    def ef_search(self, value: int) -> None: ...
    @property
    def dimensions(self) -> int: ...
    @property
    def is_multi_vector(self) -> bool: ...
    @property
    def embedding_fn(self) -> Optional[EmbeddingFn]: ...

    # keyword and hybrid search
    def enable_text_search(self, buffer_mb: Optional[int] = None) -> None:
        """Enable text search for hybrid (vector + text) search.

        Items written with "text" enable it by themselves. A second call changes nothing."""
    def has_text_search(self) -> bool:
        """Check if text search is enabled."""
    def search_text(self, query: str, k: int) -> list[dict[str, Any]]:
        """Search using text only (BM25 scoring).

        Terms are OR-combined; "phrases", +required, -excluded, AND/OR/NOT and text: work.
        Returns {"id", "score", "metadata"} dicts, best first."""
    def search_hybrid(
        self,
        query_vector: Union[str, Vector],
        query_text: Optional[str] = None,
        k: int = 10,
        filter: Optional[Filter] = None,
        alpha: Optional[float] = None,
        rrf_k: Optional[int] = None,
        subscores: Optional[bool] = None,
    ) -> list[dict[str, Any]]:
        """Hybrid search combining vector similarity and text relevance.

        Reciprocal rank fusion of the dense and keyword rankings, alpha (0.5) weighing the dense
        side, rrf_k (60) smoothing the ranks. A str query is embedded and is also the keyword
        query unless query_text is given. With subscores, "keyword_score" (BM25) and
        "semantic_score" (distance) are added, None for the side that did not find the id."""

class VectorDatabaseIdIterator:
    """Lazy iterator over a snapshot of ids; skips ids deleted meanwhile."""

    def __iter__(self) -> VectorDatabaseIdIterator: ...
    def __next__(self) -> str: ...
