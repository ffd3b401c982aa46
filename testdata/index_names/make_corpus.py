#!/usr/bin/env python3
"""Writes the seed corpus of the index_names fuzz target: a selector byte (0 index page and
14-digit runs, 1 CHMI product listing, 2 DWD sweep listing, 3 SHMU day listing, 4 Piemonte
listing) and an index page. Run from this folder."""
import pathlib

HERE = pathlib.Path(__file__).parent


def page(names):
    links = "".join(f'<a href="{n}">{n}</a>\r\n' for n in names)
    return f'<html><body><pre><a href="../">../</a>\r\n{links}</pre></body></html>'.encode()


CHMI = [f"T_PAG{task}41_C_OKPR_20240501{hm}00.hdf" for hm in ("1000", "1002", "1005", "1010", "0948")
        for task in "ZBAC"] + ["T_PAG941_C_OKPR_20240501100000.hdf", "T_PAGZ41_C_OKPR_20241301100000.hdf", "sub/"]
DWD = [f"ras07-vol5minng01_sweeph5onem_{q}_{i:02}-20240501{1000 + m:04}{s:02}55-boo-10132-hd5"
       for q in ("dbzh", "zh") for m in (0, 4, 5, 9) for i, s in zip(range(10), range(0, 60, 6))] + [
    "x_sweeph5onem_dbzh_+9-2024050110045055-boo", "x_sweeph5onem_dbzh_10-2024050110045055", "x_sweeph5onem_dbzh_09-20240501"]
SHMU = [f"T_PAGZ60_C_LZIB_20240501{h:02}{m:02}00.hdf" for h in (9, 10) for m in range(0, 60, 5)] + [
    "a_202405011000.hdf", "b_2024050110000000.hdf", "c_1234567890_20240501100500.hdf", "20240501/"]
PIEMONTE = [f"PAGZ41_C_PIEM_20240501{h:02}0000.h5" for h in range(10, 14)] + [
    "PAGZ41_C_PIEM_2024050110000.h5", "PAGZ42_C_PIEM_20240501100000.h5", "PAGZ41_C_PIEM_20240501100000.h5.gz"]
SEEDS = {
    "runs": b"\x00" + page(["a_20240501100500_b", "202405011005001", "x123y20240501100500", "&#50;0240501100500"]),
    "chmi": b"\x01" + page(CHMI),
    "dwd": b"\x02" + page(DWD),
    "shmu": b"\x03" + page(SHMU),
    "piemonte": b"\x04" + page(PIEMONTE),
}
for name, data in SEEDS.items():
    (HERE / name).write_bytes(data)
