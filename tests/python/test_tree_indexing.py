"""The lazily decoded fields of `open` / `to_datatree` under every kind of indexer xarray hands a
backend array (basic, outer and vectorized keys; integers, slices with steps, negative steps,
booleans, scalars), against the values loaded whole; and xradar's own accessors
(`georeference`, `to_cfradial1_dataset`, `to_cfradial2`) on our trees of each shared format."""
import pathlib
import warnings

import numpy as np
import pytest

import mirvok_radar
from conftest import SHARED_DATA

xr = pytest.importorskip("xarray")
from xarray.core import indexing  # noqa: E402

REAL = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "real"


def path_of(name):
    path = SHARED_DATA / name
    if not path.exists():
        pytest.skip(f"{path} is absent")
    return path


# ---- the backend array itself, on a small synthetic code table --------------------------

def lookup(shape=(7, 11)):
    from mirvok_radar._backend import Lookup
    table = np.linspace(-30.0, 95.0, 256).astype(np.float32)
    table[0] = np.nan
    codes = (np.arange(np.prod(shape)) * 37 % 256).astype(np.uint8).reshape(shape)
    return Lookup(table, codes), table[codes]


B, O, V = indexing.BasicIndexer, indexing.OuterIndexer, indexing.VectorizedIndexer
A = np.array
KEYS = [
    ("scalars", B((3, 4))),
    ("scalar and slice", B((2, slice(None)))),
    ("steps", B((slice(1, 7, 2), slice(None, None, 3)))),
    ("negative steps", B((slice(None, None, -1), slice(9, 1, -3)))),
    ("empty slice", B((slice(4, 4), slice(None)))),
    ("two integer arrays", O((A([5, 1]), A([3, 7])))),
    ("repeated and unsorted", O((A([6, 0, 0, 3]), A([10, 2, 2])))),
    ("negative integers", O((A([-1, 0]), A([-2, -11])))),
    ("integer and array", O((4, A([9, 0, 5])))),
    ("array and step slice", O((A([2, 6]), slice(10, None, -4)))),
    ("empty array", O((A([], dtype=np.int64), slice(None)))),
    ("pointwise", V((A([0, 6, 3]), A([10, 0, 5])))),
    ("pointwise 2-D", V((A([[0, 1], [2, 3]]), A([[4], [5]])))),
]


def on_numpy(values, key):
    """The key applied by xarray's own adapter of an in-memory NumPy array."""
    adapter = indexing.NumpyIndexingAdapter(values)
    if isinstance(key, O):
        return adapter.oindex[key]
    if isinstance(key, V):
        return adapter.vindex[key]
    return adapter[key]


@pytest.mark.parametrize("key", [k for _, k in KEYS], ids=[n for n, _ in KEYS])
def test_lookup_array_honours_every_indexer(key):
    array, values = lookup()
    got = np.asarray(array[key])
    expected = on_numpy(values, key)
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    assert got.dtype == values.dtype


def test_lookup_array_of_three_dimensions_takes_basic_keys():
    array, values = lookup((3, 4, 5))
    key = O((1, slice(None), A([4, 0])))
    np.testing.assert_array_equal(np.asarray(array[key]), values[1][:, [4, 0]])


# ---- fields of real trees under xarray's isel --------------------------------------------

CASES = [
    ("outer integer lists", {"azimuth": [5, 9], "range": [3, 7]}),
    ("one list", {"range": [0, 200, 7, 7]}),
    ("integer and list", {"azimuth": 4, "range": [1, 5]}),
    ("scalars", {"azimuth": -1, "range": 10}),
    ("steps", {"azimuth": slice(2, 300, 7), "range": slice(None, None, 5)}),
    ("negative steps", {"azimuth": slice(None, None, -3), "range": slice(200, 10, -9)}),
    ("booleans", {"azimuth": "mask"}),
    ("pointwise", {"azimuth": xr.DataArray([0, 17, 3], dims="point"), "range": xr.DataArray([9, 1, 30], dims="point")}),
    ("pointwise 2-D", {"azimuth": xr.DataArray([[0, 1], [2, 3]], dims=("a", "b")), "range": xr.DataArray([4, 8], dims="b")}),
    ("pointwise with step", {"azimuth": xr.DataArray([1, 5, 5], dims="point"), "range": slice(None, None, 2)}),
]

TREES = [("bejab.pvol.hdf", "odim/bejab.pvol.hdf", "DBZH"),
         ("KLBB Level II", "nexrad_l2/KLBB20160601_150025_V06", "DBZH"),
         ("small Level II", None, "DBZH")]


def source(rel):
    return REAL / "example_nexrad_archive_msg31_compressed.ar2v" if rel is None else path_of(rel)


@pytest.mark.parametrize("how", ["open", "to_datatree"])
@pytest.mark.parametrize("rel, field", [t[1:] for t in TREES], ids=[t[0] for t in TREES])
@pytest.mark.parametrize("case", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_isel_gives_the_loaded_values(rel, field, case, how):
    path = source(rel)

    def tree():
        return mirvok_radar.open(path) if how == "open" else mirvok_radar.read(path).to_datatree()

    loaded = tree()["sweep_0"][field].load()
    lazy = tree()["sweep_0"][field]
    assert isinstance(lazy.variable._data, indexing.MemoryCachedArray)  # not yet read
    if isinstance(case.get("azimuth"), str):
        case = {"azimuth": (np.arange(lazy.sizes["azimuth"]) % 3) == 1, "range": np.arange(lazy.sizes["range"]) < 40}
    got = lazy.isel(**case)
    np.testing.assert_array_equal(got.values, loaded.isel(**case).values)
    assert got.dims == loaded.isel(**case).dims


def test_the_issue_example():
    values = mirvok_radar.open(path_of("odim/bejab.pvol.hdf"))["sweep_0"]["DBZH"]
    whole = values.values
    np.testing.assert_array_equal(
        mirvok_radar.open(path_of("odim/bejab.pvol.hdf"))["sweep_0"]["DBZH"].isel(azimuth=[5, 9], range=[3, 7]).values,
        whole[np.ix_([5, 9], [3, 7])])


# ---- xradar's accessors -------------------------------------------------------------------

# (case, our file, xradar's opener or None, gates kept or None): where xradar's own tree goes
# through the same three steps, ours must; the files that xradar cannot open or convert itself
# are kept for ours. KLBB keeps its eleven sweeps, whose fields' moment header values differ from
# cut to cut, on its first gates: xradar's CfRadial 1 export spreads every per-ray variable over
# the range, which takes a minute and gigabytes on the whole volume.
XRADAR_FILES = [
    ("level2 KLBB", "nexrad_l2/KLBB20160601_150025_V06", "open_nexradlevel2_datatree", 40),
    ("level2 msg31", "nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v", None, None),
    ("odim bejab", "odim/bejab.pvol.hdf", "open_odim_datatree", None),
    ("odim Meteo-France", "odim/T_PAZA63_C_LFPW_20230420065041.h5", "open_odim_datatree", None),
    ("cfradial1 ppi", "cfradial1/example_cfradial_ppi.nc", "open_cfradial1_datatree", None),
    ("cfradial2 KLTX", "cfradial2/cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc",
     "open_cfradial2_datatree", None),
    ("level3 N0Q", "nexrad_l3/KOUN_SDUS54_N0QTLX_201305202016", None, None),
    ("level3 N0U", "nexrad_l3/KOUN_SDUS54_N0UTLX_201305202016", None, None),
    ("level3 DPR", "nexrad_l3/KOUN_SDUS84_DPRTLX_201305202016", None, None),
    ("level3 EET", "nexrad_l3/KOUN_SDUS74_EETTLX_201305202016", None, None),
    ("level3 FFC N0Q", "nexrad_l3/Level3_FFC_N0Q_20140407_1805.nids", None, None),
    ("level3 msg163", "nexrad_l3/example_nexrad_level3_msg163", None, None),
]


def first_gates(tree, gates):
    if gates is None:
        return tree
    return xr.DataTree.from_dict({path: ds.isel(range=slice(0, gates)) if "range" in ds.dims else ds
                                  for path, ds in tree.to_dict().items()})


def accessors(tree):
    tree.xradar.georeference()
    cf1 = tree.xradar.to_cfradial1_dataset()
    cf2 = cf1.xradar.to_cfradial2()
    return cf1, cf2


@pytest.mark.parametrize("rel, opener, gates", [c[1:] for c in XRADAR_FILES], ids=[c[0] for c in XRADAR_FILES])
def test_xradar_accessors_run_on_our_trees(rel, opener, gates):
    xradar = pytest.importorskip("xradar")
    path = path_of(rel)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = None
        if opener:
            theirs = accessors(first_gates(getattr(xradar.io, opener)(str(path), optional_groups=True), gates))
        for tree in (mirvok_radar.open(path), mirvok_radar.read(path).to_datatree()):
            cf1, cf2 = accessors(first_gates(tree, gates))
            assert cf1.sizes["sweep"] == len([k for k in tree.children if k.startswith("sweep_")])
            if theirs is not None:
                assert cf1.sizes["time"] == theirs[0].sizes["time"]
                assert set(k for k in cf2.children if k.startswith("sweep_")) == \
                    set(k for k in theirs[1].children if k.startswith("sweep_"))


# A Level II field's moment header values belong to its cut: the xradar flavour keeps them on the
# sweep group, as "{name}_{field}", beside xradar's own per-cut attributes; the "wmo" flavour with
# passthrough "all" (what the FM301 writer stores) keeps them on the field.
CUT_ATTRS = ("nexrad_tover_db", "nexrad_snr_threshold_db", "nexrad_recombination")


@pytest.mark.parametrize("rel", [None, "nexrad_l2/KLBB20160601_150025_V06"], ids=["small Level II", "KLBB"])
def test_level2_cut_values_live_on_the_sweep(rel):
    path = source(rel)
    xradar_tree = mirvok_radar.open(path)
    wmo_tree = mirvok_radar.open(path, flavor="wmo", first_dim="time", passthrough="all")
    all_tree = mirvok_radar.open(path, passthrough="all")
    seen = set()
    for name in (k for k in wmo_tree.children if k.startswith("sweep_")):
        fields = [v for v in wmo_tree[name].data_vars if "nexrad_snr_threshold_db" in wmo_tree[name][v].attrs]
        assert fields
        for tree in (xradar_tree, all_tree):
            sweep = tree[name]
            for field in fields:
                assert not set(CUT_ATTRS) & set(sweep[field].attrs)
                for attr in CUT_ATTRS:
                    value = sweep.attrs[f"{attr}_{field}"]
                    expected = wmo_tree[name][field].attrs[attr]
                    assert value == expected and value.dtype == expected.dtype
        seen.add(float(wmo_tree[name]["DBZH"].attrs["nexrad_snr_threshold_db"]))
    if rel is not None:
        assert seen == {2.0, 3.5}  # differs between cuts, which a variable attribute could not merge
