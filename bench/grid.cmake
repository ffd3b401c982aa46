mirvok_bench(grid SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/grid.cc DEPS mirvok_radar_map mirvok_radar_io fmt::fmt TBB::tbb)
target_compile_definitions(grid PRIVATE MIRVOK_BENCH_GRID_PYART_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/grid_pyart.py" MIRVOK_SHARED_DATA="${CMAKE_SOURCE_DIR}/../shared/data")
