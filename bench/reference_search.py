"""Plain NumPy reference for text search's ranking.

The stored embedding texts are read with sqlite3 and json into one float32 matrix,
each row scaled to unit length; a query is one matrix-vector product, the best
`limit` rows picked with argpartition and ordered by score (descending), then id.
"""

import json
import sqlite3

import numpy as np


def load_matrix(db_path):
    con = sqlite3.connect(db_path)
    ids, rows = [], []
    for pid, text in con.execute(
            "SELECT id, CAST(clip_embedding AS TEXT) FROM photos "
            "WHERE processed_at IS NOT NULL AND clip_embedding IS NOT NULL ORDER BY id"):
        ids.append(pid)
        rows.append(json.loads(text))
    con.close()
    matrix = np.asarray(rows, dtype=np.float32)
    matrix /= np.linalg.norm(matrix, axis=1, keepdims=True)
    return np.asarray(ids, dtype=np.int64), matrix


def search(ids, matrix, query, limit=50):
    scores = matrix @ query
    k = min(limit, len(ids))
    best = np.argpartition(-scores, k - 1)[:k] if k < len(ids) else np.arange(len(ids))
    order = np.lexsort((ids[best], -scores[best]))
    return ids[best[order]], scores[best[order]]
