mirvok_fuzz(index_names SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/index_names.cc DEPS mirvok_radar_data CORPUS ${CMAKE_SOURCE_DIR}/testdata/index_names)
