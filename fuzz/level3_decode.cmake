mirvok_fuzz(level3_decode SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/level3_decode.cc DEPS mirvok_radar_io_level3 fmt::fmt CORPUS ${CMAKE_SOURCE_DIR}/testdata/level3_decode)
