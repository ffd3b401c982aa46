mirvok_fuzz(intl_object_stores SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/intl_object_stores.cc DEPS mirvok_radar_data CORPUS ${CMAKE_SOURCE_DIR}/testdata/intl_object_stores)
