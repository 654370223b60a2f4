"""Embedded vector database: HNSW search, metadata filters and crash-safe single-file storage.

The classes and ``open`` live in the compiled extension ``vellox._vellox``; this package
re-exports them and adds the command-line tools (``python -m vellox``).
"""

from vellox._vellox import VectorDatabase, VectorDatabaseIdIterator, open

__all__ = ["open", "VectorDatabase", "VectorDatabaseIdIterator"]

for _cls in (VectorDatabase, VectorDatabaseIdIterator):
    _cls.__module__ = __name__
del _cls
