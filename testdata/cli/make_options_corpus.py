#!/usr/bin/env python3
"""Writes options_corpus/, the seed corpus of the JSON options readers' fuzz target: options and
profile texts of the process, section and grid commands, good and refused ones.
Run from anywhere: python3 testdata/cli/make_options_corpus.py
"""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent

SEEDS = {
    "process": '{"products":["KDP","ET"],"band":"S","sweeps":[0,2],"overwrite":true,"threshold_dbz":20,'
               '"height_m":2500.5,"freezing_level_m":3000,"minus20c_level_m":6500,"dealias_method":"volume",'
               '"environment":{"valid_time":"2024-05-20T21:00:00Z","levels":[[0,1,2],[1000,3.5,-4]]}}',
    "process_array": '[["VRADDH"],null,null,false,18.3]',
    "profile": '["2024-05-20T21:00:00+02:00",[[0,1e3,-2.5E-1]]]',
    "section": '{"field":"DBZH","start_km":[-10,5],"end_km":[100,0],"width":512,"height":256,"top_m":20000,'
               '"smooth":false,"rhi_sweep":null,"max_range_m":200000}',
    "section_rhi": '["VRADH",[0,0],[0,0],64,32,15000,true,0,30000]',
    "grid_array": '[["DBZH"],[2,3,3],[[0,1000],[-5e3,5e3],[-5e3,5e3]]]',
    "profile_object": '{"levels":[[0,1,2]],"valid_time":"2024-05-20T21:00:00Z"}',
    "grid": '{"fields":["DBZH","VRADH"],"shape":[41,401,401],"limits_m":[[0,20000],[-2e5,2e5],[-2e5,2e5]],'
            '"origin":[51.6,4.2,0],"weighting":"nearest","radius_m":1e9}',
    "duplicate": '{"width":1,"width":2}',
    "cut": '{"fields":["DBZH"',
    "nested": "[" * 300,
    "escapes": '{"field":"\\u00e9\\ud83d\\ude00\\n"}',
    "bad_utf8": b'{"field":"\xff"}',
    "trailing": "{} x",
    "numbers": '{"width":18446744073709551616,"height":-0,"top_m":1e400}',
}

out = HERE / "options_corpus"
out.mkdir(exist_ok=True)
for name, text in SEEDS.items():
    (out / name).write_bytes(text if isinstance(text, bytes) else text.encode())
