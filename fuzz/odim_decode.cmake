mirvok_fuzz(odim_decode SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/odim_decode.cc DEPS mirvok_radar_io_odim CORPUS ${CMAKE_SOURCE_DIR}/testdata/odim)
