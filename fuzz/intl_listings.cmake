mirvok_fuzz(intl_listings SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/intl_listings.cc DEPS mirvok_radar_data CORPUS ${CMAKE_SOURCE_DIR}/testdata/intl_listings)
