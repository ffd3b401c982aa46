mirvok_bench(level3_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/level3_read.cc DEPS mirvok_radar_io_level3 fmt::fmt)
target_compile_definitions(level3_read PRIVATE MIRVOK_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
