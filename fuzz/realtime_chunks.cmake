mirvok_fuzz(realtime_chunks SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/realtime_chunks.cc DEPS mirvok_radar_data CORPUS ${CMAKE_SOURCE_DIR}/testdata/realtime_chunks)
