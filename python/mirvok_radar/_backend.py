"""The xarray backend array of the tree's fields decoded through a code table.

A module of its own, imported on first use (it imports xarray), so that the class is found by
its name: a tree pickles, and with it goes to and from worker processes (`concurrent.futures`,
`multiprocessing`, Dask), lazy or loaded.
"""
from xarray.backends import BackendArray
from xarray.core import indexing

from ._tree import take_codes


class Lookup(BackendArray):
    """`values[index]`, read lazily: `values` the decoded value of every code, `index` the field's
    codes as unsigned integers."""

    def __init__(self, values, index):
        self.values, self.index = values, index
        self.shape, self.dtype = index.shape, values.dtype
        # An integer beside one array on three or more dimensions would move NumPy's result axes.
        self.support = indexing.IndexingSupport.OUTER_1VECTOR if index.ndim <= 2 else indexing.IndexingSupport.BASIC

    def __getitem__(self, key):
        # `_take` indexes the codes as NumPy does, which is outer indexing only while at most
        # one index is an array (of a [ray, range] field); xarray splits every other key
        # (outer or vectorized, several arrays, steps, booleans) into that and a NumPy step.
        return indexing.explicit_indexing_adapter(key, self.shape, self.support, self._take)

    def _take(self, key):
        return take_codes(self.values, self.index[key])
