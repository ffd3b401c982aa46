mirvok_bench(fm301_mapping SOURCES ${CMAKE_CURRENT_LIST_DIR}/fm301_mapping.cc DEPS mirvok_radar_core benchmark::benchmark)
