"""The tree dictionary of `_native._open_tree` / `Volume._tree` as an `xarray.DataTree`.

The module hands each field over as the buffer it decoded, with the layout that places its
stored rows and gates on the sweep's rays and range coordinate ("rows", "start", "stride",
"native_gates", "out_gates", "nrays", "fill"). `field_values` applies that layout with NumPy
(no copy when it is the identity); the DataTree keeps the CF packing attributes (`_FillValue`,
`scale_factor`, `add_offset`) and lets xarray decode them lazily.
"""
import warnings

import numpy as np

from . import _native
from ._optional import require

_VIEW_OPTIONS = ("flavor", "first_dim", "passthrough")


def stored_rows(var):
    """A field-backed variable's stored gates, ``nrays`` rows of ``native_gates`` gates with its
    rows in output order: the stored buffer itself when no row is reordered, else a new array in
    which row i is stored row ``rows[i]`` (row i without "rows"; the fill code where there is
    none). Its gates stay where the layout puts them, ``start + g*stride`` on the sweep's range."""
    data = var["data"]
    nrays, gates = int(var["nrays"]), int(var["native_gates"])
    if var["rows"] is None and data.size == nrays * gates:
        return data.reshape(nrays, gates)
    flat = data.reshape(-1)
    stored = flat.size // gates if gates else 0
    table = flat[:stored * gates].reshape(stored, gates)
    rows = var["rows"]
    order = np.arange(nrays, dtype=np.int64) if rows is None else np.asarray(rows[:nrays], dtype=np.int64)
    out = np.full((nrays, gates), var["fill"], dtype=data.dtype)
    keep = np.flatnonzero(order < stored)
    out[keep] = table[order[keep]]
    return out


def field_values(var):
    """The values of a field-backed variable on its [ray, range] dimensions.

    The stored buffer itself when the layout is the identity; otherwise a new array in which
    output row i takes stored row ``rows[i]`` (row i without "rows"), stored gate g covers
    output gates ``start + g*stride`` to ``start + (g+1)*stride - 1``, and every gate no stored
    value reaches holds the fill code.
    """
    data = var["data"]
    nrays, width = int(var["nrays"]), int(var["out_gates"])
    gates = int(var["native_gates"])
    if var["zero_copy"] and data.shape == (nrays, width):
        return data
    out = np.full((nrays, width), var["fill"], dtype=data.dtype)
    start, stride = int(var["start"]), max(int(var["stride"]), 1)
    if width <= start or gates == 0:
        return out
    count = min(gates, -(-(width - start) // stride))
    values = stored_rows(var)[:, :count]
    if stride > 1:
        values = np.repeat(values, stride, axis=1)[:, :width - start]
    out[:, start:start + values.shape[1]] = values
    return out


def take_codes(table, codes, out=None):
    """``table[codes]`` for 8- or 16-bit codes and a table of every code's value, gathered by the
    module on its threads; written into `out` (an array of the codes' shape, or a block of one)
    when given, else into a new array."""
    if table.dtype.kind not in "biuf":
        # Values without a buffer format (times decoded to datetime64) are gathered by NumPy.
        if out is None:
            return table.take(codes)
        out[...] = table.take(codes)
        return out
    if out is None:
        out = np.empty(codes.shape, dtype=table.dtype)
    _native._take_codes(table, codes, out)
    return out


def variable_values(var):
    """The NumPy value of any variable dictionary of the tree."""
    kind = var["kind"]
    if kind == "field":
        return field_values(var)
    if kind == "array":
        data = var["data"]
        return np.array(data) if isinstance(data, list) else data
    if kind == "scalar":
        return np.asarray(var["data"])
    return np.array(var["data"])


def attrs_dict(pairs):
    """Attribute pairs as a dict; a name given twice keeps its first value."""
    out = {}
    for name, value in pairs:
        out.setdefault(name, value)
    return out


def _mask_undetect(var, attrs):
    # CF decoding masks `_FillValue` and `missing_value`; the undetect code (no echo) is not a
    # measured value either, so it is masked beside the fill code.
    code = var.get("undetect")
    if code is None or "missing_value" in attrs:
        return
    fill = attrs.get("_FillValue")
    if fill is not None and (fill == code or (np.isnan(fill) and np.isnan(code))):
        return
    attrs["missing_value"] = code


def _referenced(group):
    """Every name that a "coordinates" attribute of the group or its children lists."""
    names = set()
    for var in group["variables"]:
        for name, value in var["attrs"]:
            if name == "coordinates" and isinstance(value, str):
                names.update(value.split())
    for child in group["children"]:
        names |= _referenced(child)
    return names


# Ray and site coordinates of FM301 sweeps and roots, coordinates wherever they occur.
_COORDS = ("time", "azimuth", "elevation", "range", "latitude", "longitude", "altitude")


def _dims_of(var, values):
    """The variable's dimensions for `values`: its own when they fit; a one-element array of a
    variable without dimensions is a scalar; any other misfit keeps its values on a dimension
    named after the variable, so that nothing is dropped."""
    dims = tuple(var["dims"])
    if values.ndim == len(dims):
        return dims, values
    if not dims and values.size == 1:
        return dims, values.reshape(())
    return tuple(f"{var['name']}_dim_{i}" for i in range(values.ndim)), values


_CF_CODING = ("_FillValue", "missing_value", "scale_factor", "add_offset")


def _table_key(raw, attrs):
    """What the decoding of a code table depends on (its codes' type and the attributes), or None
    when an attribute is too large to compare by its text."""
    if any(isinstance(v, np.ndarray) and v.size > 64 for v in attrs.values()):
        return None
    return raw.dtype.str, tuple((k, type(v), repr(v)) for k, v in attrs.items())


def _lookup_variable(xr, dims, raw, attrs, tables):
    """A field of 8- or 16-bit codes decoded through its code table, lazily.

    xarray decodes the table of every possible code with the variable's own CF attributes
    (so values, NaNs and the float type are exactly what it would give for the field); the
    field then decodes with one gather when it is read. Fields with the same code type and
    attributes share one decoded table (`tables`, by `_table_key`). None when the codes are
    wider, or when the field has too few gates for a table of 16-bit codes to pay: xarray then
    decodes the field itself.
    """
    if raw.dtype.kind not in "ui" or raw.dtype.itemsize > 2 or not any(k in attrs for k in _CF_CODING):
        return None
    entries = 1 << (8 * raw.dtype.itemsize)
    if raw.size < 2 * entries and raw.dtype.itemsize == 2:
        return None
    from xarray.core import indexing

    from ._backend import Lookup

    key = _table_key(raw, attrs)
    table = tables.get(key) if key is not None else None
    if table is None:
        unsigned = np.dtype(f"u{raw.dtype.itemsize}")
        codes = np.arange(entries, dtype=unsigned).view(raw.dtype)
        decoded = _decode("codes", xr.Variable(("code",), codes, attrs))
        table = (decoded.values, decoded.attrs, decoded.encoding)
        if key is not None:
            tables[key] = table
    values, table_attrs, encoding = table
    index = raw.view(f"u{raw.dtype.itemsize}")
    # Cached once read in whole, as xarray's own backends do.
    data = indexing.MemoryCachedArray(indexing.LazilyIndexedArray(Lookup(values, index)))
    return xr.Variable(dims, data, table_attrs, encoding)


def _decode(name, variable):
    """`variable` decoded by xarray's CF rules (masking, scaling, times)."""
    from xarray.conventions import decode_cf_variable
    with warnings.catch_warnings():
        # A field with both a fill and an undetect code has two "missing" codes: both are meant.
        warnings.filterwarnings("ignore", message=".*multiple fill values.*")
        return decode_cf_variable(name, variable)


def _needs_decoding(attrs):
    return any(k in attrs for k in _CF_CODING) or " since " in str(attrs.get("units", ""))


def _dataset(xr, group, coords, decode, tables):
    variables = {}
    for var in group["variables"]:
        attrs = attrs_dict(var["attrs"])
        # As xarray's decoding does, the CF "coordinates" list moves to the encoding.
        coordinates = attrs.pop("coordinates", None) if decode else None
        dims, values = _dims_of(var, variable_values(var))
        variable = None
        if decode and var["kind"] == "field":
            _mask_undetect(var, attrs)
            variable = _lookup_variable(xr, dims, values, attrs, tables)
        if variable is None:
            variable = xr.Variable(dims, values, attrs)
            if decode and _needs_decoding(attrs):
                variable = _decode(var["name"], variable)
        if coordinates is not None:
            variable.encoding["coordinates"] = coordinates
        variables[var["name"]] = variable
    # The site position at the root is a coordinate of every sweep's fields (CF "coordinates"
    # naming variables of an enclosing group), and the ray variables are coordinates of the
    # sweep, as in xradar's trees.
    data_vars = {name: v for name, v in variables.items() if name not in coords}
    coord_vars = {name: v for name, v in variables.items() if name in coords}
    return xr.Dataset(data_vars, coord_vars, attrs=attrs_dict(group["attrs"]))


def _datasets(xr, group, path, decode, out, tables):
    out[path] = _dataset(xr, group, set(_COORDS) | _referenced(group), decode, tables)
    for child in group["children"]:
        _datasets(xr, child, f"{path.rstrip('/')}/{child['name']}", decode, out, tables)
    return out


def datatree(tree, decode=True):
    """An `xarray.DataTree` from a tree dictionary (see `open`)."""
    xr = require("xarray", "open / to_datatree")
    out = xr.DataTree.from_dict(_datasets(xr, tree["tree"], "/", decode, {}, {}))
    for text in tree["warnings"]:
        warnings.warn(text, stacklevel=3)
    return out


def open(source, volume=0, *, decode=True, **tree_options):  # noqa: A001 - the package's reading entry
    """Decode `source` into an `xarray.DataTree` without copying the field buffers.

    `source` is a path (str or `os.PathLike`) or the bytes of a file; `volume` picks the
    volume of a multi-volume input (0 the first). Keyword options: `flavor` ("xradar", the
    default, the group, variable and attribute names of xradar's `open_*_datatree`; "wmo" the
    WMO FM301 form), `first_dim` ("auto": rays by angle in the xradar flavour; "time"),
    `passthrough` ("flavor" or "all": also the source's own attributes), `station` (one station
    of a multi-station input) and `decode` (True: values decoded by xarray's CF rules; False:
    the stored codes with their `_FillValue`, `scale_factor` and `add_offset`).

    The root holds the volume's metadata and one child group per sweep ("sweep_0", ...).
    Unlike xradar, the undetect code (no echo) is masked as NaN like the fill code; the
    range-folded code stays a value, named in "flag_values".

    Returns an `xarray.DataTree`; needs the xarray package.
    """
    require("xarray", "open")
    return datatree(_native._open_tree(source, volume=volume, **tree_options), decode)


def to_datatree(volume, *, decode=True, **options):
    """The FM301 tree of `volume` as an `xarray.DataTree` (a copy: the volume stays usable).

    Options as for `open`: `flavor`, `first_dim`, `passthrough`, `decode`.
    """
    require("xarray", "to_datatree")
    return datatree(volume._tree(**options), decode)
