mirvok_bench(sweep_products SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sweep_products.cc DEPS mirvok_radar_retrieve mirvok_radar_io fmt::fmt TBB::tbb)
target_compile_definitions(sweep_products PRIVATE MIRVOK_BENCH_PYART_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/sweep_products_pyart.py")
