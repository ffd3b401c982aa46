"""Public functions over the module's writing, processing, mapping, dump and fetch functions.

Each is a thin wrapper: it builds the options text the native function reads, calls it, and
parses what comes back. No radar work is done here. `json` is imported on first use (it pulls in `re`), so that
`import mirvok_radar` stays as fast as the module alone.
"""
from . import _native


def _json():
    import json
    return json


# ---- writing -----------------------------------------------------------------------------

def write(volume, path, format, **options):  # noqa: A002 - the writers' own word
    """Encode `volume` as `format` and write it to `path` atomically.

    `format` is "level2", "cfradial1", "odim" or "fm301" (see `writers()`). Keyword options
    (all optional): `compression` ("bzip2"), `gzip` (False), `site`, `overwrite` (False: an
    existing file is refused with FileExistsError), `quantization` ("precise"),
    `nyquist_velocity`, `unambiguous_range`, `drop_negative_range_gates` (False), `sweeps` (a
    list of sweep indices), `sweeps_in_time_order` (False), `position` ((latitude, longitude,
    altitude)), `strict` (False).

    Returns ``(path, report)``: the target as a `pathlib.Path` and the writer's report. Where
    readers of the file will see something other than the volume (a Level II cut of one radial
    reads as cut short), the writer says so in a `UserWarning`, given before the file is made.
    """
    return _native._write(volume, path, format, **options)


def to_bytes(volume, format, **options):  # noqa: A002
    """Encode `volume` as `format` in memory; options as for `write` (without `overwrite`).

    Returns ``(data, report)``: the encoded file as `bytes` and the writer's report.
    """
    return _native._to_bytes(volume, format, **options)


def publish(volume, root, **options):
    """Place `volume` in the GR2Analyst polling directory `root` (as Level II).

    Keyword options: `site`, `keep` (30 volumes kept), `compression`, `update_site_config`
    (True) and the editing options of `write`.

    Returns a dict with the keys "site", "path", "dir_list", "removed", "left_out", "notes".
    The writer's warnings (see `write`) are given before the polling directory is touched.
    """
    return _native._publish(volume, root, **options)


def write_chunks(volume, **options):
    """Cut the Level II encoding of `volume` into NEXRAD real-time chunks.

    Keyword options: `site` and the editing options of `write`.

    Returns ``(chunks, report)``: `chunks` is a list of ``(key, kind, number, data)`` in order,
    `key` the object key in the chunks bucket (``SITE/VOLUME/YYYYMMDD-HHMMSS-NNN-K``), `kind`
    "S", "I" or "E", `data` the chunk's bytes. The writer's warnings (see `write`) are given
    before any chunk is returned.
    """
    return _native._write_chunks(volume, **options)


# ---- inspection and processing -----------------------------------------------------------

def dump(source, *, data=False, rays=False, station=None, all_stations=False):
    """Every decoded value of `source` (a path or the bytes of a file), as a dict.

    The document of ``mirvok-radar dump --json``: "format", "path", "size_bytes" and
    "volumes" (each with "sweeps" and their "fields", "volume", and "format_metadata" and
    "label" when present). `data=True` adds every gate value ("data": one list per ray, None
    where a gate holds no value), `rays=True` the per-ray values; `station` / `all_stations`
    choose stations of a multi-station input.
    """
    return _json().loads(_native._dump(source, data=data, rays=rays, station=station, all_stations=all_stations))


def products():
    """The product catalogue: a list of dicts with "id", "name" and "scope" ("sweep"/"column")."""
    return _json().loads(_native._products())


_PROCESS_KEYS = ("band", "sweeps", "overwrite", "threshold_dbz", "height_m", "freezing_level_m",
                 "minus20c_level_m", "dealias_method", "environment")


def process(volume, products=(), *, previous=None, **options):  # noqa: D417 - shadows products()
    """Derive `products` (catalogue ids, see `products()`) into a copy of `volume`.

    Keyword options: `band` ("s", "c" or "x"), `sweeps` (indices that get sweep products),
    `overwrite` (False), `threshold_dbz` (18.3), `height_m` (3000), `freezing_level_m`,
    `minus20c_level_m`, `dealias_method` ("region", "pyart" or "volume"), `environment`
    ({"valid_time": RFC 3339 text, "levels": [[...], ...]}) and `previous` (the preceding
    `Volume`, for the volume dealiaser).

    Returns ``(new_volume, report)``: a new `Volume` and a dict with "inserted" and
    "skipped_existing" ([sweep, field] pairs), "unavailable" ([sweep or None, product,
    reason]), "dealias_diagnostics", "dealias_guard" (one {"sweep", "patches_moved",
    "gates_moved", "reverted"} dict per sweep whose dealiased velocity the last check against
    the raw velocity's jumps changed; "reverted" is True when the sweep was put back to its raw
    values) and "sources" (one {"field", "input", "product", "sweep"} dict per product made from
    one field of its sweep: the velocity field VRADDH, AZ_SHEAR and RAD_DIV were dealiased from,
    the input of a product named after it). The input volume is not changed. Each product not
    made on some sweep gives a `UserWarning` saying what it needs (``KDP not made on sweeps
    0–10: it needs band="s", "c" or "x"``), or that the sweep already holds its field (``VRADDH
    not made on sweep 0: the sweep already holds VRADDH; overwrite=True replaces it``); when no
    requested product is made, ValueError. A `previous` volume the volume dealiaser leaves out
    (another radar's, not earlier, or more than 900 s older) gives a `UserWarning` saying why
    (``the previous volume (2021-12-19T06:12:00Z) is not earlier than the volume
    (2021-12-19T06:06:00Z) and was not used``). An option that is not a finite number raises
    ValueError naming it.
    """
    unknown = sorted(set(options) - set(_PROCESS_KEYS))
    if unknown:
        raise TypeError(f"process() got an unexpected keyword argument {unknown[0]!r}")
    if isinstance(products, str):
        products = [products]
    text = _json().dumps({"products": list(products), **options})
    out, report = _native._process(volume, text, previous, warn=True)
    return out, _json().loads(report)


def render(volume, output=None, *, sweep=None, field=None, size=1024, range_fraction=94, dealias=False,
           palette=None):
    """Draw one field of one sweep of `volume` as a square image.

    `sweep` (index) and `field` (name) choose what to draw (the first sweep with the field, and
    reflectivity, when left out); `size` is the image side in pixels (64..8192),
    `range_fraction` the share of the maximum range shown (1..100), `dealias` dealiases
    velocity first, `palette` names a colour table. With `output` (a path) the PNG file is
    written as well; an `output` that names a directory raises IsADirectoryError before
    anything is drawn.

    Returns the image as a NumPy uint8 array of shape (size, size, 4), RGBA.
    """
    return _native._render(volume, output=output, sweep=sweep, field=field, size=size,
                           range_fraction=range_fraction, dealias=dealias, palette=palette)


def section(volume, *, field="DBZH", start_km=(0, 0), end_km=(100, 0), width=512, height=256, top_m=20000,
            smooth=True, rhi_sweep=None, max_range_m=200000):
    """A vertical section of `field` from `start_km` to `end_km` (x, y in km from the radar).

    `width` x `height` samples up to `top_m` metres; `rhi_sweep` draws that RHI sweep instead,
    out to `max_range_m`.

    Returns a dict: "field", "units", "height_m" and "distance_m" (float32 axes) and "values"
    (float32, shape (len(height_m), len(distance_m)), NaN where there is no value).
    """
    options = {"field": field, "start_km": list(start_km), "end_km": list(end_km), "width": width,
               "height": height, "top_m": top_m, "smooth": smooth, "rhi_sweep": rhi_sweep,
               "max_range_m": max_range_m}
    return _native._section(volume, _json().dumps(options))


def grid(volumes, fields, shape, limits_m, *, origin=None, weighting="barnes2", radius_m=None, dataset=False):
    """Interpolate `fields` of one or more volumes onto a Cartesian grid.

    `volumes` is a `Volume` or a list of them; `shape` is (nz, ny, nx) and `limits_m`
    ((zmin, zmax), (ymin, ymax), (xmin, xmax)) in metres; `origin` (latitude, longitude,
    altitude) defaults to the radar's; `weighting` is "barnes2", "barnes", "cressman" or
    "nearest"; `radius_m` fixes the radius of influence.

    Returns a dict with "x_m", "y_m", "z_m" (float64 axes), "origin", "roi_m" (float32 per
    cell), "fields" (name -> float32 array of the grid's shape, NaN where no gate reached) and
    "units"; with `dataset=True` an `xarray.Dataset` of the fields on z/y/x coordinates with
    the origin and projection attributes instead.
    """
    if isinstance(volumes, _native.Volume):
        volumes = [volumes]
    if isinstance(fields, str):
        fields = [fields]
    options = {"fields": list(fields), "shape": list(shape), "limits_m": [list(pair) for pair in limits_m],
               "origin": None if origin is None else list(origin), "weighting": weighting, "radius_m": radius_m}
    out = _native._grid(volumes, _json().dumps(options))
    return _grid_dataset(out) if dataset else out


def _grid_dataset(out):
    from ._optional import require
    xr = require("xarray", "grid(dataset=True)")
    lat, lon, alt = out["origin"]
    dims = ("z", "y", "x")
    data_vars = {name: (dims, values, {} if out["units"][name] is None else {"units": out["units"][name]})
                 for name, values in out["fields"].items()}
    data_vars["ROI"] = (dims, out["roi_m"], {"long_name": "Radius of influence", "units": "m"})
    coords = {"z": ("z", out["z_m"], {"units": "m", "axis": "Z", "positive": "up"}),
              "y": ("y", out["y_m"], {"units": "m", "axis": "Y", "standard_name": "projection_y_coordinate"}),
              "x": ("x", out["x_m"], {"units": "m", "axis": "X", "standard_name": "projection_x_coordinate"})}
    projection = {"grid_mapping_name": "azimuthal_equidistant", "latitude_of_projection_origin": lat,
                  "longitude_of_projection_origin": lon, "false_easting": 0.0, "false_northing": 0.0}
    return xr.Dataset(data_vars, coords, attrs={"origin_latitude": lat, "origin_longitude": lon,
                                                 "origin_altitude": alt, **projection})


# ---- fetching ----------------------------------------------------------------------------

def _date(value):
    return value.strftime("%Y-%m-%d") if hasattr(value, "strftime") else value


def level2_objects(site, date):
    """Level II volumes of `site` on `date` ("YYYY-MM-DD" or a `datetime.date`) in the AWS archive.

    Returns a list of dicts with "key", "name", "size", "time" and "url", in key order.
    """
    return _native._level2_objects(site, _date(date))


def recent_level2_objects(site, days_back, count):
    """The newest `count` Level II volumes of `site`, looking back `days_back` days, newest first."""
    return _native._recent_level2_objects(site, days_back, count)


def level3_objects(site, product, date):
    """Level III products `product` (for example "N0Q") of `site` on `date` in the AWS archive."""
    return _native._level3_objects(site, product, _date(date))


def recent_level3_objects(site, product, days_back, count):
    """The newest `count` Level III products `product` of `site`, newest first."""
    return _native._recent_level3_objects(site, product, days_back, count)


def realtime_volume(site):
    """The newest real-time Level II volume of `site` in the chunks bucket.

    Returns a dict with "site", "volume_id", "volume_time", "complete", "total_size" and
    "chunks" (dicts with "key", "name", "size", "url", "type", "chunk_id").
    """
    return _native._realtime_volume(site)


def fetch_bytes(url):
    """Download `url` (up to the data-access size cap, with its retry policy) as `bytes`."""
    return _native._fetch_bytes(url)


def nexrad_sites():
    """The built-in NEXRAD site table: dicts with "id", "name", "latitude", "longitude"."""
    return _native._nexrad_sites()


def polling_sites(url):
    """The sites a GR2Analyst polling server at `url` lists in its config.cfg."""
    return _native._polling_sites(url)


def polling_dir_list(url, site):
    """A polling site's dir.list: ``(size, name)`` pairs, oldest first."""
    return _native._polling_dir_list(url, site)


def polling_file_url(url, site, name):
    """The URL of file `name` in a polling site's folder."""
    return _native._polling_file_url(url, site, name)


def intl_providers():
    """Every international provider: dicts with "id", "name", "country", "sites", "recent", "archive"."""
    return _native._intl_providers()


def intl_sites(provider, online=False):
    """A provider's sites: the built-in list, or its live catalogue with `online=True`."""
    return _native._intl_sites(provider, online)


def intl_frames(provider, site, count):
    """The newest `count` frames of a provider's site, oldest first."""
    return _native._intl_frames(provider, site, count)


def intl_archive_day(provider, site, date):
    """Every archived frame of a provider's site on the UTC date `date`, oldest first."""
    return _native._intl_archive_day(provider, site, _date(date))


def intl_archive_nearest(provider, site, when, count):
    """The `count` archived frames of a provider's site nearest `when` (ISO 8601 text, UTC)."""
    if hasattr(when, "isoformat"):
        when = when.isoformat()
    return _native._intl_archive_nearest(provider, site, when, count)
