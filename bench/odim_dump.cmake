mirvok_bench(odim_dump SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/odim_dump.cc DEPS mirvok_radar_io_odim mirvok_radar_io_nexrad)
