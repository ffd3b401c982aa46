mirvok_bench(field_gate_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/field_gate_bench.cc DEPS mirvok_radar_core benchmark::benchmark)
