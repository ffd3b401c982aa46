mirvok_fuzz(intl_json SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/intl_json.cc DEPS mirvok_radar_data CORPUS ${CMAKE_SOURCE_DIR}/testdata/intl_json/corpus)
