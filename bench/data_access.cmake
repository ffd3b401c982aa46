mirvok_bench(data_access SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/data_access.cc DEPS mirvok_radar_data fmt::fmt)
target_compile_definitions(data_access PRIVATE MIRVOK_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
