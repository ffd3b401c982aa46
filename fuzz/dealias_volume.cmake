mirvok_fuzz(dealias_volume SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dealias_volume.cc DEPS mirvok_radar_correct CORPUS ${CMAKE_SOURCE_DIR}/testdata/dealias_volume)
