#!/usr/bin/env python3
"""Writes the seed corpus of the intl_json fuzz target into corpus/: a selector byte (0 SMHI
area catalogue, 1 SMHI qcvol catalogue, 2 SMHI day catalogue, 3 DMI feature collection, 4 NCI
site list, 5 NCI tar list) and the document, from the fixtures beside this script and a few
hostile documents. Run from this folder."""
import pathlib

HERE = pathlib.Path(__file__).parent
OUT = HERE / "corpus"


def fixture(name):
    return (HERE / name).read_bytes().replace(b"{root}", b"http://s/api/version/latest")


SEEDS = {
    "smhi_areas": b"\x00" + fixture("smhi_areas.json"),
    "smhi_areas_array": b'\x00[[["kiruna"], {"key": "\\u00dfx"}]]',
    "smhi_qcvol": b"\x01" + fixture("smhi_qcvol.json"),
    "smhi_qcvol_duplicate": b'\x01{"years": [], "years": []}',
    "smhi_day": b"\x02" + fixture("smhi_day_2024_04_30.json"),
    "smhi_day_deep": b"\x02" + b'{"x": ' + b"[" * 200 + b"]" * 200 + b"}",
    "dmi_items": b"\x03" + fixture("dmi_items.json"),
    "dmi_both_assets": b'\x03{"features": [{"properties": {}, "asset": null, "assets": {}}]}',
    "nci_sites": b"\x04" + fixture("nci_site_list.csv"),
    "nci_sites_quotes": b'\x04"id","short_name,"location",status,site_lat,site_lon,prechange_end,notes\n"1""",a,b,OK,1,2,-,\n',
    "nci_tarlist": b"\x05" + fixture("nci_tarlist_2_20240501.txt"),
    "nci_tarlist_bad": b"\x05x_123456.pvol.h5\n2_20240501_060000.pvol.h5,2,99999999_999999\n",
}

OUT.mkdir(exist_ok=True)
for name, data in SEEDS.items():
    (OUT / name).write_bytes(data)
