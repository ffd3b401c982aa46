mirvok_bench(column_products SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/column_products.cc DEPS mirvok_radar_retrieve mirvok_radar_map mirvok_radar_io fmt::fmt TBB::tbb)
target_compile_definitions(column_products PRIVATE MIRVOK_BENCH_COLUMN_PYART_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/column_products_pyart.py" MIRVOK_SHARED_DATA="${CMAKE_SOURCE_DIR}/../shared/data")
