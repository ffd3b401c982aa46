"""Trees that cross processes: a DataTree from `open` or `to_datatree`, lazy or loaded, pickles
and unpickles to the same values, so worker processes (a process pool, a Dask cluster) can
return one; the per-sweep means of trees read in workers equal those of a serial loop."""
import concurrent.futures
import multiprocessing
import pathlib
import pickle

import numpy as np
import pytest

import mirvok_radar
from conftest import SHARED_DATA

xr = pytest.importorskip("xarray")

REAL = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "real"
SMALL_L2 = REAL / "example_nexrad_archive_msg31_compressed.ar2v"  # 8-bit codes: lazily decoded
PPI = REAL / "example_cfradial_ppi.nc"

# (case, how the tree is made, whether its fields are read lazily)
TREES = [
    # The Level II fields are 8-bit codes, read through a table of every code's value when asked.
    ("open, Level II", lambda: mirvok_radar.open(SMALL_L2), True),
    ("to_datatree, Level II", lambda: mirvok_radar.read(SMALL_L2).to_datatree(), True),
    ("open, stored codes", lambda: mirvok_radar.open(SMALL_L2, decode=False), False),
    ("open, wmo flavour", lambda: mirvok_radar.open(SMALL_L2, flavor="wmo", first_dim="time"), True),
    # Scaled floats, decoded lazily by xarray itself.
    ("open, CfRadial 1", lambda: mirvok_radar.open(PPI), True),
    ("to_datatree, CfRadial 1", lambda: mirvok_radar.read(PPI).to_datatree(), True),
]


def lazy_fields(tree):
    return [f"{node.path}/{name}" for node in tree.subtree for name, var in node.dataset.data_vars.items()
            if var.dims[-1:] == ("range",) and not var.variable._in_memory]


@pytest.mark.parametrize("load", [False, True], ids=["lazy", "loaded"])
@pytest.mark.parametrize("make, lazy", [c[1:] for c in TREES], ids=[c[0] for c in TREES])
def test_a_tree_pickles_to_the_same_values(make, lazy, load):
    tree = make()
    if load:
        tree.load()
    fields = lazy_fields(tree)
    assert bool(fields) == (lazy and not load)
    data = pickle.dumps(tree)
    back = pickle.loads(data)
    # Unpickled before anything of it is read, the copy is as lazy as the tree was.
    assert lazy_fields(back) == fields
    xr.testing.assert_identical(back, tree)
    xr.testing.assert_identical(pickle.loads(data), make().load())


# ---- reading many files in worker processes --------------------------------------------------

FILES = ["nexrad_l2/example_nexrad_archive_msg31_compressed.ar2v", "odim/bejab.pvol.hdf",
         "cfradial1/example_cfradial_ppi.nc", "nexrad_l3/KOUN_SDUS54_N0QTLX_201305202016"]


def real_files():
    paths = [SHARED_DATA / name for name in FILES]
    if not all(p.exists() for p in paths):
        pytest.skip("shared data absent")
    return [str(p) for p in paths]


def sweep_means(tree):
    """{sweep/field: mean of its valid gates} of every [.., range] field of every sweep."""
    out = {}
    for name, node in tree.children.items():
        for field, var in node.dataset.data_vars.items():
            if var.dims[-1:] == ("range",) and var.dtype.kind == "f":
                values = var.values
                out[f"{name}/{field}"] = float(np.nanmean(values)) if np.isfinite(values).any() else None
    return out


def serial_means(paths):
    means = [sweep_means(mirvok_radar.open(p)) for p in paths]
    assert all(means)
    return means


def test_a_process_pool_returns_trees():
    paths = real_files()
    # Spawned workers share nothing with this process: every tree comes back pickled.
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        trees = list(pool.map(mirvok_radar.open, paths))
    assert [sweep_means(t) for t in trees] == serial_means(paths)


def test_a_dask_cluster_of_processes_returns_trees():
    distributed = pytest.importorskip("dask.distributed")
    paths = real_files()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as client:
        trees = client.gather(client.map(mirvok_radar.open, paths))
    assert [sweep_means(t) for t in trees] == serial_means(paths)
