mirvok_fuzz(hdf5_open SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/hdf5_open.cc DEPS mirvok_radar_hdf5 CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/hdf5_open)
