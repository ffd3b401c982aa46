mirvok_bench(level2_rewrite SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/level2_rewrite.cc DEPS mirvok_radar_io mirvok_radar_io_nexrad fmt::fmt)
