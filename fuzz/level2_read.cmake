mirvok_fuzz(level2_read SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/level2_read.cc DEPS mirvok_radar_io_nexrad CORPUS ${CMAKE_SOURCE_DIR}/testdata/level2/corpus)
