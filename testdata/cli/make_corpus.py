#!/usr/bin/env python3
"""Writes the seed corpora of the command-line fuzz targets.

values_corpus/: option values and argv vectors for the option records (argv words joined by
NUL bytes). argv_corpus/: whole command lines after the program name, words joined by NUL.
Run from anywhere: python3 testdata/cli/make_corpus.py
"""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent

VALUES = {
    "sweeps": "0,2,5-9",
    "sweeps_cap": "0-4095",
    "sweeps_wrap": "5,0-18446744073709551615",
    "sweeps_blanks": " 1 , 3 - 5 ",
    "time": "23:59:60",
    "time_short": "7:05",
    "date": "2024-02-29",
    "position": "-33.95,151.18,50",
    "position_range": "91,0,0",
    "process": "in.ar2v\0--products\0CREF,VIL\0-o\0out.nc\0--sweeps\0000,2\0--threshold-dbz=-5",
    "convert": "a\0--to\0nexrad\0-o\0o\0--chunks\0--gzip\0--position\0-1,2,3\0--sweeps\0000-3",
    "publish": "x\0--dir\0d\0--keep=010\0--threads\0001025\0--merge=false",
    "mapping": "a\0b\0--options\0g.json\0-o\0o\0--force\0--force",
    "cluster": "a\0-fo\0out\0--to=odim_h5",
}

ARGV = {
    "empty": "",
    "help": "--help",
    "help_dump": "help\0dump",
    "version": "-V",
    "fetch": "fetch",
    "intl": "fetch\0intl\0smhi\0s\0--date\0002024-02-29\0--time\00012:30",
    "intl_chain": "fetch\0intl\0--online\0--list-sites",
    "polling": "fetch\0polling\0https://h/l2\0KTLX\0--interval-ms\000249",
    "level3": "fetch\0level3\0KTLX\0N0B\0-n1000",
    "dump": "dump\0x\0--fm301\0--flavor\0wmo\0--field\0DBZH,VRADH",
    "render": "render\0x\0-o\0o.png\0--range-fraction\000300",
    "serve": "serve\0d\0--max-requests\00018446744073709551615",
    "bench": "bench\0f\0-n\0000\0--warmup\0000",
    "root_option": "--json\0info\0x",
    "separator": "info\0--\0-x\0--json",
    "not_utf8": "info\0\xff\xfe",
}


def write(folder, items):
    out = HERE / folder
    out.mkdir(exist_ok=True)
    for name, text in items.items():
        (out / name).write_bytes(text.encode("utf-8", "surrogateescape") if "\xff" not in text else text.encode("latin-1"))


write("values_corpus", VALUES)
write("argv_corpus", ARGV)
