mirvok_fuzz(cfradial_decode SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/cfradial_decode.cc DEPS mirvok_radar_io_cfradial CORPUS ${CMAKE_SOURCE_DIR}/testdata/cfradial/corpus)
