mirvok_fuzz(frame_names SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/frame_names.cc DEPS mirvok_radar_cli CORPUS ${CMAKE_SOURCE_DIR}/testdata/frame_names)
