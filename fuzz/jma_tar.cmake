mirvok_fuzz(jma_tar SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/jma_tar.cc DEPS mirvok_radar_io_jma CORPUS ${CMAKE_SOURCE_DIR}/testdata/jma/corpus)
