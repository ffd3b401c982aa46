mirvok_fuzz(mobile_archive SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/mobile_archive.cc DEPS mirvok_radar_io CORPUS ${CMAKE_SOURCE_DIR}/testdata/mobile/corpus)
