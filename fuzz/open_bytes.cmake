mirvok_fuzz(open_bytes SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/open_bytes.cc DEPS mirvok_radar_cli mirvok_radar_io CORPUS ${CMAKE_SOURCE_DIR}/testdata/open_bytes)
