mirvok_fuzz(inflate_whole SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/inflate_whole.cc DEPS mirvok_radar_base ZLIB::ZLIB CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/inflate_whole)
