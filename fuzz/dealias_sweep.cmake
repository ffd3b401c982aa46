mirvok_fuzz(dealias_sweep SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dealias_sweep.cc DEPS mirvok_radar_correct CORPUS ${CMAKE_SOURCE_DIR}/testdata/dealias_sweep)
