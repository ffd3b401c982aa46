mirvok_bench(dealias_region SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dealias_region.cc DEPS mirvok_radar_correct mirvok_radar_io fmt::fmt TBB::tbb)
target_compile_definitions(dealias_region PRIVATE MIRVOK_BENCH_PYART_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/dealias_region_pyart.py")
target_include_directories(dealias_region PRIVATE ${CMAKE_SOURCE_DIR}/src)
