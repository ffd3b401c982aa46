"""Writes the seed corpus of the frame-name fuzz target: a frame label on the first line, then
one file address per line. Run: python3 testdata/frame_names/make_corpus.py"""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
SEEDS = {
    "plain": "KTLX_20240102_0304\nhttps://h/a/KTLX_20240102_0304.h5\n",
    "parts": "lbl\nhttps://h/a\nhttps://h/b\nhttps://h/c",
    "same_segment": "lbl\nhttps://h/1/T_20240102_0304.h5\nhttps://h/2/T_20240102_0304.h5",
    "collision": "K_20240102_0304.h5\nhttps://h/K_20240102_0304.h5-part1\nhttps://h/x\nhttps://h/K_20240102_0304.h5-part1-1",
    "dots": "..\nhttps://h/..\nhttps://h/.\nhttps://h/...20240102T030405.x",
    "query": "x\nhttps://h/u%40v_202401020304.h5?sig=a/b#f\nhttps://h/%2e%2e_20240102_0304.h5",
    "utf8": "caf\xc3\xa9 20240102_0304\nhttps://h/\xff\xfe_20240102_0304.h5",
    "times": "v123_20240102_0304 20241302_0304 2024010203 20240102-03 20240229T235960",
    "empty": "",
}
for name, text in SEEDS.items():
    (HERE / name).write_bytes(text.encode("latin-1") if name == "utf8" else text.encode())
