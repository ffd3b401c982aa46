mirvok_fuzz(level2_messages SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/level2_messages.cc DEPS mirvok_radar_io_nexrad CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/level2_messages)
