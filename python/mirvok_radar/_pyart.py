"""A `pyart.core.Radar` from the tree dictionary of a volume.

The tree is taken in time order (rays as recorded), so that sweeps follow each other ray by
ray as in Py-ART's own readers; each field is laid out by `_tree.field_values`, decoded with
its `scale_factor` / `add_offset` and masked where it holds the fill, undetect or
range-folded code.
"""
import numpy as np

from ._optional import require
from ._tree import attrs_dict, field_values, variable_values

# Per-ray sweep variables that Py-ART keeps in `instrument_parameters`.
_INSTRUMENT = ("nyquist_velocity", "unambiguous_range", "prt", "prt_ratio", "prt_mode", "follow_mode",
               "pulse_width", "n_samples", "radar_beam_width_h", "radar_beam_width_v",
               "radar_antenna_gain_h", "radar_antenna_gain_v", "frequency", "polarization_mode")
_FIELD_META = ("units", "standard_name", "long_name", "coordinates")


def _group_vars(group):
    return {var["name"]: var for var in group["variables"]}


def _decoded(var):
    raw = field_values(var)
    attrs = attrs_dict(var["attrs"])
    scale, offset = attrs.get("scale_factor"), attrs.get("add_offset")
    if raw.dtype.kind == "f" and scale is None and offset is None:
        values = raw.astype(np.float32, copy=False)
        mask = ~np.isfinite(values)
    else:
        values = raw.astype(np.float32)
        if scale is not None:
            values *= np.float32(scale)
        if offset is not None:
            values += np.float32(offset)
        mask = np.zeros(raw.shape, dtype=bool)
    for code in (attrs.get("_FillValue"), var.get("undetect"), var.get("range_folded")):
        if code is not None and not (raw.dtype.kind == "f" and np.isnan(code)):
            mask |= raw == code
    if raw.dtype.kind == "f":
        mask |= np.isnan(raw)
    return values, mask, attrs


def _time_seconds(var):
    """Seconds since the epoch of a time variable ("seconds since ..." units)."""
    values = np.asarray(variable_values(var), dtype=np.float64)
    units = attrs_dict(var["attrs"]).get("units", "")
    if not units.startswith("seconds since "):
        raise ValueError(f"to_pyart: time units {units!r} are not 'seconds since ...'")
    epoch = np.datetime64(units[len("seconds since "):].strip().replace("Z", "").replace(" ", "T"), "us")
    return values + (epoch - np.datetime64("1970-01-01T00:00:00", "us")) / np.timedelta64(1, "s"), units


def _scalar(value):
    return np.asarray(value).item() if value is not None else None


def radar(tree, field_names="reader"):
    """A `pyart.core.Radar` from a tree dictionary made with ``first_dim="time"``."""
    pyart = require("pyart", "to_pyart")
    if field_names not in ("reader", "config"):
        raise ValueError(f'field_names must be "reader" or "config", not {field_names!r}')
    root = tree["tree"]
    root_vars = _group_vars(root)
    sweeps = [g for g in root["children"] if g["name"].startswith("sweep_")]
    if not sweeps:
        raise ValueError("to_pyart: the volume has no sweeps")
    names = {name: entry[field_names] for name, entry in tree["pyart_names"].items()}

    groups = [_group_vars(g) for g in sweeps]
    ranges = [np.asarray(variable_values(g["range"]), dtype=np.float32) for g in groups]
    longest = max(ranges, key=len)
    for r in ranges:
        if not np.array_equal(r, longest[:len(r)]):
            raise ValueError("to_pyart: the sweeps' range coordinates differ (Py-ART keeps one range "
                             "for the whole volume)")
    ngates = len(longest)
    nrays = [int(g["azimuth"]["data"].shape[0]) if g["azimuth"]["kind"] == "array" else 0 for g in groups]
    total = sum(nrays)
    starts = np.cumsum([0] + nrays[:-1])

    seconds, units = zip(*(_time_seconds(g["time"]) for g in groups))
    abs_time = np.concatenate(seconds)
    base = np.floor(abs_time.min()) if total else 0.0
    epoch = np.datetime64("1970-01-01T00:00:00", "s") + np.timedelta64(int(base), "s")
    time = {"data": abs_time - base, "units": f"seconds since {str(epoch)}Z",
            "standard_name": "time", "long_name": "time_in_seconds_since_volume_start",
            "calendar": "gregorian"}

    fields, planes = {}, {}
    for s, (g, nr) in enumerate(zip(groups, nrays)):
        for name, var in g.items():
            if var["kind"] != "field" or name not in names or var["dims"][-1:] != ["range"]:
                continue
            key = names[name]
            if key not in fields:
                fields[key] = {}
                planes[key] = (np.zeros((total, ngates), dtype=np.float32), np.ones((total, ngates), dtype=bool))
            values, mask, attrs = _decoded(var)
            data, masked = planes[key]
            data[starts[s]:starts[s] + nr, :values.shape[1]] = values
            masked[starts[s]:starts[s] + nr, :values.shape[1]] = mask
            for meta in _FIELD_META:
                if meta in attrs and meta not in fields[key]:
                    fields[key][meta] = attrs[meta]
    for key, field in fields.items():
        data, masked = planes[key]
        data[masked] = -9999.0
        field["data"] = np.ma.MaskedArray(data, masked, fill_value=np.float32(-9999.0))
        field["_FillValue"] = np.float32(-9999.0)

    def per_ray(name, dtype=np.float32):
        if not all(name in g for g in groups):
            return None
        return np.concatenate([np.asarray(variable_values(g[name]), dtype=dtype).reshape(-1)
                               for g in groups])

    def sweep_value(names_, dtype=None):
        for n in names_:
            if all(n in g for g in groups):
                values = [variable_values(g[n]) for g in groups]
                if dtype is None:
                    return np.array([str(v) for v in values])
                return np.array([np.asarray(v).item() for v in values], dtype=dtype)
        return None

    fixed = sweep_value(("sweep_fixed_angle", "fixed_angle"), np.float32)
    mode = sweep_value(("sweep_mode",))
    number = sweep_value(("sweep_number",), np.int32)
    if number is None:
        number = np.arange(len(groups), dtype=np.int32)
    scan_type = "ppi"
    if mode is not None and len(mode) and str(mode[0]).lower() in ("rhi", "manual_rhi"):
        scan_type = "rhi"
    elif mode is not None and len(mode) and "vertical" in str(mode[0]):
        scan_type = "vpt"

    instrument = {}
    for name in _INSTRUMENT:
        values = per_ray(name) if name not in ("prt_mode", "follow_mode", "polarization_mode") else None
        if values is not None:
            instrument[name] = {"data": values}
        elif name in root_vars and root_vars[name]["kind"] != "field":
            instrument[name] = {"data": np.atleast_1d(variable_values(root_vars[name]))}
    for name in ("prt_mode", "follow_mode", "polarization_mode"):
        values = sweep_value((name,))
        if values is not None:
            instrument[name] = {"data": values}

    def site(name):
        var = root_vars.get(name)
        return None if var is None else {"data": np.atleast_1d(np.asarray(variable_values(var), dtype=np.float64))}

    attrs = attrs_dict(root["attrs"])
    metadata = {k: v for k, v in attrs.items() if isinstance(v, str)}
    metadata.setdefault("instrument_name", attrs.get("instrument_name", ""))
    metadata["original_container"] = tree["format_name"]

    return pyart.core.Radar(
        time=time,
        _range={"data": longest, "units": "meters", "standard_name": "projection_range_coordinate",
                "long_name": "range_to_measurement_volume", "axis": "radial_range_coordinate"},
        fields=fields, metadata=metadata, scan_type=scan_type,
        latitude=site("latitude"), longitude=site("longitude"), altitude=site("altitude"),
        sweep_number={"data": number}, sweep_mode={"data": mode if mode is not None else np.array(["unknown"] * len(groups))},
        fixed_angle={"data": fixed if fixed is not None else np.zeros(len(groups), np.float32), "units": "degrees"},
        sweep_start_ray_index={"data": np.asarray(starts, dtype=np.int32)},
        sweep_end_ray_index={"data": np.asarray(starts + np.asarray(nrays) - 1, dtype=np.int32)},
        azimuth={"data": per_ray("azimuth"), "units": "degrees"},
        elevation={"data": per_ray("elevation"), "units": "degrees"},
        instrument_parameters=instrument or None)


def to_pyart(volume, *, field_names="reader", passthrough="flavor"):
    """`volume` as a `pyart.core.Radar` (a copy: the volume stays usable).

    Rays come in recorded order, sweep after sweep, on one range coordinate (the longest
    sweep's; shorter sweeps are masked beyond their last gate). Fields carry Py-ART's names:
    `field_names="reader"` those Py-ART's reader of the source format gives,
    `field_names="config"` the `pyart.config` defaults (see `pyart_field_name`). Values are
    masked arrays, masked at the fill, undetect and range-folded codes. Latitude, longitude,
    altitude, `fixed_angle`, `sweep_start_ray_index` / `sweep_end_ray_index` and
    `instrument_parameters` (Nyquist velocity, unambiguous range, PRT, ... when the source has
    them) are filled in.

    Needs the Py-ART package (arm_pyart).
    """
    require("pyart", "to_pyart")
    return radar(volume._tree(first_dim="time", passthrough=passthrough), field_names)
