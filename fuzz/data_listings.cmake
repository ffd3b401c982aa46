mirvok_fuzz(data_listings SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/data_listings.cc DEPS mirvok_radar_data CORPUS ${CMAKE_SOURCE_DIR}/testdata/data_listings)
