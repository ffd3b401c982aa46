mirvok_bench(dorade_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dorade_read.cc DEPS mirvok_radar_io_dorade fmt::fmt)
