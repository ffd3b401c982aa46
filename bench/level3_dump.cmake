mirvok_bench(level3_dump SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/level3_dump.cc DEPS mirvok_radar_io_level3 fmt::fmt)
