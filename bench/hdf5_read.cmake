mirvok_bench(hdf5_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hdf5_read.cc DEPS mirvok_radar_hdf5)
