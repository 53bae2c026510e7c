"""kernel-matrix's matrix: a cell and its verdict (cell.py), what is
printed of the cells (output.py) and remembered of them (history.py), the
runtime rows (runtime_cells.py), and a run that plans, judges and reports
them (run.py)."""
