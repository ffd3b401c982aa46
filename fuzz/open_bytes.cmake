mirvok_fuzz(open_bytes SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/open_bytes.cc DEPS mirvok_radar_cli CORPUS ${CMAKE_SOURCE_DIR}/testdata/open_bytes)
