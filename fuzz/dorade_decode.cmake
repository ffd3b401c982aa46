mirvok_fuzz(dorade_decode SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dorade_decode.cc DEPS mirvok_radar_io_dorade CORPUS ${CMAKE_SOURCE_DIR}/testdata/dorade/corpus)
