mirvok_bench(mapping SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mapping.cc DEPS mirvok_radar_cli fmt::fmt TBB::tbb)
target_compile_definitions(mapping PRIVATE MIRVOK_BENCH_MAPPING_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/mapping_json_dumps.py" MIRVOK_SHARED_DATA="${CMAKE_SOURCE_DIR}/../shared/data")
