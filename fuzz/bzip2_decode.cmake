mirvok_fuzz(bzip2_decode SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/bzip2_decode.cc DEPS mirvok_radar_bzip2 CORPUS ${CMAKE_SOURCE_DIR}/testdata/bzip2_decode)
