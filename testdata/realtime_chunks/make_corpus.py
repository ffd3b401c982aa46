#!/usr/bin/env python3
"""Writes the seed corpus of the realtime_chunks fuzz target: a site line, then "size key" lines
of chunk keys and folder prefixes. Run from this folder."""
import pathlib

HERE = pathlib.Path(__file__).parent
complete = "KTLX\n" + "".join(
    f"{100 + i} KTLX/185/20240501-123456-{i:03}-{'S' if i == 1 else 'E' if i == 5 else 'I'}\n" for i in range(1, 6))
SEEDS = {
    "complete": complete,
    "reused_number": complete + "9 KTLX/185/20240501-110000-001-S\n9 KTLX/185/20240501-110000-002-E\n",
    "gaps_and_repeats": "KTLX\n1 KTLX/3/20240501-120000-001-S\n1 KTLX/3/20240501-120000-003-I\n"
                        "1 KTLX/3/20240501-120000-001-S\n1 KTLX/4/20240501-120000-+01-S\n",
    "prefixes": "KTLX\nKTLX/0/\nKTLX/1/\nKTLX/998/\nKTLX/999//\nKTLX/1000/\nktlx/5/\n",
    "odd_keys": "KTLX\nKTLX/123/x/20240501-123456-001-S\nKTLX/123/20240230-123456-001-S\n"
                "KTLX/123/2024050-1123456-001-S\nKTLX/123/20240501-123456-65536-E\n",
}
for name, text in SEEDS.items():
    (HERE / name).write_text(text)
