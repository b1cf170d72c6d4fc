"""Interpreter start of a Windows CPython under Wine in tests: closes Wine 8's gaps
(wine_gaps.py) before anything imports NumPy."""
import wine_gaps

wine_gaps.close_gaps()
