mirvok_bench(odim SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/odim.cc DEPS mirvok_radar_io_odim)
