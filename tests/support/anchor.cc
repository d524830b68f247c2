// Keeps the fake transport library non-empty while its sources are written.
