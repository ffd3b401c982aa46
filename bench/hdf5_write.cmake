mirvok_bench(hdf5_write_samples SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hdf5_write_samples.cc DEPS mirvok_radar_hdf5)
