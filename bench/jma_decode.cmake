mirvok_bench(jma_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jma_decode.cc DEPS mirvok_radar_io_jma fmt::fmt)
