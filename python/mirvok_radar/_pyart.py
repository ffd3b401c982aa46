"""A `pyart.core.Radar` from the tree dictionary of a volume.

Rays come in recorded order (the tree's ray permutation undone), sweep after sweep, as in
Py-ART's own readers; each field is decoded with its `scale_factor` / `add_offset`, masked
where it holds the fill, undetect or range-folded code, and laid into the volume's planes by
the module's `_field_planes`, which repeats the gates of a coarser range or interpolates them
linearly, as Py-ART's Level II reader does with and without `linear_interp`.
"""
import numpy as np

from ._optional import require
from . import _native
from ._tree import attrs_dict, stored_rows, variable_values

# Per-ray sweep variables that Py-ART keeps in `instrument_parameters`.
_INSTRUMENT = ("nyquist_velocity", "unambiguous_range", "prt", "prt_ratio", "prt_mode", "follow_mode",
               "pulse_width", "n_samples", "radar_beam_width_h", "radar_beam_width_v",
               "radar_antenna_gain_h", "radar_antenna_gain_v", "frequency", "polarization_mode")
_FIELD_META = ("units", "standard_name", "long_name", "coordinates")


def _group_vars(group):
    return {var["name"]: var for var in group["variables"]}


_FILL = np.float32(-9999.0)


def _piece(var, row, first, repeat, end, tables):
    """How a field-backed variable goes into the volume's planes: ``(piece, attrs)``, `piece` the
    `_native._field_planes` tuple that lays its rays from plane row `row` and its sweep's range
    from plane gate `first` up to gate `end`, each of the sweep's gates on `repeat` plane gates
    (a coarser range on the volume's). A field on every `stride`-th gate of its sweep's range
    from gate `start` has each stored gate on ``stride * repeat`` plane gates, so that the
    module repeats or interpolates the stored gates themselves.

    8- and 16-bit codes are decoded through tables of every code (float32 values, masked and
    holding the fill value where the code is the fill, undetect or range-folded code), straight
    from the stored buffer when no row is reordered; other storage is decoded with NumPy first.
    Fields with the same code type, scaling and masked codes share their tables (`tables`, a
    dict kept for one volume)."""
    attrs = attrs_dict(var["attrs"])
    scale, offset = attrs.get("scale_factor"), attrs.get("add_offset")
    codes = [c for c in (attrs.get("_FillValue"), var.get("undetect"), var.get("range_folded")) if c is not None]
    source = stored_rows(var)
    first, repeat = min(first + int(var["start"]) * repeat, end), repeat * max(int(var["stride"]), 1)
    if source.dtype.kind in "ui" and source.dtype.itemsize <= 2:
        unsigned = np.dtype(f"u{source.dtype.itemsize}")
        key = (source.dtype.str, repr(scale), repr(offset), repr(codes))
        if key not in tables:
            table = np.arange(1 << (8 * source.dtype.itemsize), dtype=unsigned).view(source.dtype)
            mask = np.isin(table, codes)
            values = _scaled(table, scale, offset)
            values[mask] = _FILL
            tables[key] = values, mask
        values, mask = tables[key]
        # Gates beyond the stored ones take the fill code, as the tree's layout pads them.
        pad = np.array(var["fill"]).astype(source.dtype).view(unsigned).item()
        return (row, source.view(unsigned), first, repeat, end, values, mask, pad), attrs
    if source.dtype.kind == "f" and scale is None and offset is None:
        values = source.astype(np.float32, copy=True)
    else:
        values = _scaled(source, scale, offset)
    mask = np.zeros(source.shape, dtype=bool) if source.dtype.kind != "f" else ~np.isfinite(source)
    for code in codes:
        if not (source.dtype.kind == "f" and np.isnan(code)):
            mask |= source == code
    values[mask] = _FILL
    return (row, values, first, repeat, end, None, mask, None), attrs


def _scaled(raw, scale, offset):
    values = raw.astype(np.float32)
    if scale is not None:
        values *= np.float32(scale)
    if offset is not None:
        values += np.float32(offset)
    return values


def _time_seconds(var):
    """Seconds since the Unix epoch of a time variable ("seconds since ..." units)."""
    values = np.asarray(variable_values(var), dtype=np.float64)
    units = attrs_dict(var["attrs"]).get("units", "")
    if not units.startswith("seconds since "):
        raise ValueError(f"to_pyart: time units {units!r} are not 'seconds since ...'")
    epoch = np.datetime64(units[len("seconds since "):].strip().replace("Z", "").replace(" ", "T"), "us")
    return values + (epoch - np.datetime64("1970-01-01T00:00:00", "us")) / np.timedelta64(1, "s")


class _Sweep:
    """One sweep group in recorded ray order: the tree's view order undone through the
    permutation its fields carry."""

    def __init__(self, group):
        self.vars = _group_vars(group)
        self.range = np.asarray(variable_values(self.vars["range"]), dtype=np.float64)
        rows = next((v["rows"] for v in self.vars.values() if v["kind"] == "field" and v["rows"] is not None), None)
        self.nrays = int(np.asarray(variable_values(self.vars["time"])).shape[0])
        self.inverse = None
        if rows is not None and len(rows) == self.nrays and np.array_equal(np.sort(rows), np.arange(self.nrays)):
            self.inverse = np.argsort(rows)

    def per_ray(self, name, dtype=np.float32):
        var = self.vars.get(name)
        if var is None or var["kind"] != "array":
            return None
        values = np.asarray(variable_values(var), dtype=dtype).reshape(-1)
        if values.shape[0] != self.nrays:
            return None
        return values if self.inverse is None else values[self.inverse]

    def piece(self, var, row, first, repeat, end, tables):
        """`_piece` of a field of this sweep, its rows in recorded order."""
        if int(var["nrays"]) != self.nrays:
            raise ValueError(f"to_pyart: field {var['name']} has {var['nrays']} rays where its sweep has {self.nrays}")
        if self.inverse is not None:
            var = dict(var, rows=None)
        return _piece(var, row, first, repeat, end, tables)


def _placement(sweep_range, fine):
    """(first gate, gates per stored gate, reach) of a sweep's range on a volume range of the
    finer spacing whose first gate is at ``fine[0]``: the sweep's gate j covers the volume gates
    from ``first + j*k`` for k gates, and its gates reach the volume gate ``reach`` (exclusive).

    A sweep on the volume's own gates is placed as it is. A coarser uniform sweep, k times the
    spacing, is placed with its gate edges on the volume's when they fall there; otherwise with
    its first gate centre on a volume gate's centre, as Py-ART's Level II reader lays the 300 m
    cut of a TDWR volume on the 150 m range of its other cuts (each gate twice, the last one
    once: only gates whose centres lie within the sweep's last gate count). `first` may be
    negative: the volume range then starts earlier. None when no repetition places the sweep."""
    n = len(sweep_range)
    if n <= len(fine) and np.allclose(sweep_range, fine[:n], atol=0.01):
        return 0, 1, n
    if len(fine) < 2:
        return None
    step = fine[1] - fine[0]
    coarse = sweep_range[1] - sweep_range[0] if n > 1 else step
    ratio = coarse / step
    k = int(round(ratio))
    if abs(ratio - k) > 1e-6 or k < 1 or not np.allclose(np.diff(sweep_range), coarse):
        return None
    edges = ((sweep_range[0] - coarse / 2) - (fine[0] - step / 2)) / step
    centres = (sweep_range[0] - fine[0]) / step
    if abs(edges - round(edges)) < 1e-6:
        return int(round(edges)), k, int(round(edges)) + k * n
    if abs(centres - round(centres)) < 1e-6:
        return int(round(centres)), k, int(round(centres)) + k * n - k // 2
    return None


def _volume_range(sweeps):
    """The volume's range (the finest spacing, as far as the farthest sweep reaches) and each
    sweep's (first gate, gates per stored gate, end gate) on it; ValueError when a sweep's range
    cannot be laid on it by repetition."""
    def spacing(sw):
        return sw.range[1] - sw.range[0] if len(sw.range) > 1 else np.inf
    fine = min(sweeps, key=lambda sw: (spacing(sw), -len(sw.range))).range
    places = [_placement(sw.range, fine) for sw in sweeps]
    if any(p is None for p in places):
        raise ValueError("to_pyart: the sweeps' range coordinates do not fall on one range (Py-ART keeps "
                         "one range for the whole volume)")
    shift = max(0, -min(first for first, _, _ in places))
    ngates = max([len(fine)] + [reach for _, _, reach in places]) + shift
    if ngates > len(fine) or shift:
        fine = fine[0] + (fine[1] - fine[0]) * np.arange(-shift, ngates - shift)
    return fine, [(first + shift, k, reach + shift) for first, k, reach in places]


def radar(tree, field_names="reader", linear_interp=True):
    """A `pyart.core.Radar` from a tree dictionary made with ``first_dim="time"``."""
    pyart = require("pyart", "to_pyart")
    if field_names not in ("reader", "config"):
        raise ValueError(f'field_names must be "reader" or "config", not {field_names!r}')
    root = tree["tree"]
    root_vars = _group_vars(root)
    sweeps = [_Sweep(g) for g in root["children"] if g["name"].startswith("sweep_")]
    if not sweeps:
        raise ValueError("to_pyart: the volume has no sweeps")
    names = {name: entry[field_names] for name, entry in tree["pyart_names"].items()}

    # One range for the volume: the finest spacing, as far as the farthest sweep reaches.
    fine, places = _volume_range(sweeps)
    ngates = len(fine)
    nrays = [sw.nrays for sw in sweeps]
    total = sum(nrays)
    starts = np.cumsum([0] + nrays[:-1])

    abs_time = np.concatenate([_time_seconds(sw.vars["time"])[sw.inverse] if sw.inverse is not None
                               else _time_seconds(sw.vars["time"]) for sw in sweeps])
    base = np.floor(abs_time.min()) if total else 0.0
    epoch = np.datetime64("1970-01-01T00:00:00", "s") + np.timedelta64(int(base), "s")
    time = {"data": abs_time - base, "units": f"seconds since {epoch}Z", "standard_name": "time",
            "long_name": "time_in_seconds_since_volume_start", "calendar": "gregorian"}

    # Each field's planes are filled by the module in one pass on its threads: every gate no
    # sweep reaches is masked and holds the fill value.
    fields, pieces, tables = {}, {}, {}
    for s, (sw, (first, k, end)) in enumerate(zip(sweeps, places)):
        for name, var in sw.vars.items():
            if var["kind"] != "field" or name not in names or var["dims"][-1:] != ["range"]:
                continue
            key = names[name]
            piece, attrs = sw.piece(var, int(starts[s]), first, k, end, tables)
            pieces.setdefault(key, []).append(piece)
            field = fields.setdefault(key, {})
            for meta in _FIELD_META:
                if meta in attrs and meta not in field:
                    field[meta] = attrs[meta]
    for key, field in fields.items():
        data, masked = np.empty((total, ngates), np.float32), np.empty((total, ngates), bool)
        _native._field_planes(data, masked, _FILL, pieces[key], bool(linear_interp))
        field["data"] = np.ma.MaskedArray(data, masked, fill_value=_FILL)
        field["_FillValue"] = _FILL

    def per_ray(name, dtype=np.float32, partial=False):
        parts = [sw.per_ray(name, dtype) for sw in sweeps]
        if all(p is None for p in parts) or (not partial and any(p is None for p in parts)):
            return None
        # A sweep without the variable (the Nyquist velocity of a surveillance cut) gets NaN.
        return np.concatenate([np.full(sw.nrays, np.nan, dtype) if p is None else p for sw, p in zip(sweeps, parts)])

    def per_sweep(candidates, dtype=None):
        for n in candidates:
            if all(n in sw.vars and sw.vars[n]["kind"] in ("scalar", "text") for sw in sweeps):
                values = [variable_values(sw.vars[n]) for sw in sweeps]
                if dtype is None:
                    return np.array([str(v) for v in values])
                return np.array([np.asarray(v).item() for v in values], dtype=dtype)
        return None

    fixed = per_sweep(("sweep_fixed_angle", "fixed_angle"), np.float32)
    mode = per_sweep(("sweep_mode",))
    number = per_sweep(("sweep_number",), np.int32)
    first_mode = str(mode[0]).lower() if mode is not None else ""
    scan_type = "rhi" if "rhi" in first_mode else "vpt" if "vertical" in first_mode else "ppi"

    instrument = {}
    for name in _INSTRUMENT:
        values = per_ray(name, partial=name not in ("n_samples",))
        if values is None:
            values = per_sweep((name,)) if name in ("prt_mode", "follow_mode", "polarization_mode") else None
        if values is None and name in root_vars and root_vars[name]["kind"] in ("scalar", "array"):
            values = np.atleast_1d(variable_values(root_vars[name]))
        if values is not None:
            instrument[name] = {"data": values}

    def site(name):
        values = per_ray(name, np.float64)
        if values is None and name in root_vars:
            values = np.atleast_1d(np.asarray(variable_values(root_vars[name]), dtype=np.float64))
        return {"data": values, "units": "meters" if name == "altitude" else "degrees"} if values is not None \
            else None

    attrs = attrs_dict(root["attrs"])
    metadata = {k: v for k, v in attrs.items() if isinstance(v, str)}
    metadata["original_container"] = tree["format_name"]
    nsweeps = len(sweeps)
    return pyart.core.Radar(
        time=time,
        _range={"data": fine.astype(np.float32), "units": "meters", "standard_name": "projection_range_coordinate",
                "long_name": "range_to_measurement_volume", "axis": "radial_range_coordinate"},
        fields=fields, metadata=metadata, scan_type=scan_type,
        latitude=site("latitude"), longitude=site("longitude"), altitude=site("altitude"),
        sweep_number={"data": number if number is not None else np.arange(nsweeps, dtype=np.int32)},
        sweep_mode={"data": mode if mode is not None else np.array(["unknown"] * nsweeps)},
        fixed_angle={"data": fixed if fixed is not None else np.zeros(nsweeps, np.float32), "units": "degrees"},
        sweep_start_ray_index={"data": np.asarray(starts, dtype=np.int32)},
        sweep_end_ray_index={"data": np.asarray(starts + np.asarray(nrays) - 1, dtype=np.int32)},
        azimuth={"data": per_ray("azimuth"), "units": "degrees"},
        elevation={"data": per_ray("elevation"), "units": "degrees"},
        instrument_parameters=instrument or None)


def to_pyart(volume, *, field_names="reader", passthrough="flavor", linear_interp=True):
    """`volume` as a `pyart.core.Radar` (a copy: the volume stays usable).

    Rays come in recorded order, sweep after sweep, on one range coordinate: the finest
    sweep's spacing, as far as the farthest sweep reaches; shorter sweeps are masked beyond their
    last gate. A coarser gate lies on k gates of that range (the 300 m cut of a TDWR volume on
    the 150 m range of the others, each gate twice and the last once; Message 1 reflectivity's
    1 km gates on four 250 m gates). With `linear_interp` (the default, as Py-ART's
    `read_nexrad_archive` has it) those k gates are interpolated linearly between the middles of
    neighbouring coarse gates, a gate beside a masked one or the last, cut-short one keeping its
    own value; with ``linear_interp=False`` each holds the coarse gate's value. Either way a
    Level II volume's fields equal, gate for gate, those Py-ART's Level II reader gives with the
    same `linear_interp`. Fields carry Py-ART's names:
    `field_names="reader"` those Py-ART's reader of the source format gives,
    `field_names="config"` the `pyart.config` defaults (see `pyart_field_name`). Values are
    masked arrays, masked at the fill, undetect and range-folded codes. Latitude, longitude,
    altitude, `fixed_angle`, `sweep_start_ray_index` / `sweep_end_ray_index` and
    `instrument_parameters` (Nyquist velocity, unambiguous range, PRT, ... when the source has
    them) are filled in.

    Needs the Py-ART package (arm_pyart).
    """
    require("pyart", "to_pyart")
    return radar(volume._tree(first_dim="time", passthrough=passthrough), field_names, linear_interp)
