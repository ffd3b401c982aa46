mirvok_bench(hdf5_write SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hdf5_write.cc DEPS mirvok_radar_hdf5 TBB::tbb)
target_compile_definitions(hdf5_write PRIVATE MIRVOK_BENCH_H5PY_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/hdf5_write_h5py.py" MIRVOK_BENCH_PYTHON="${MIRVOK_PYTHON}")
mirvok_bench(hdf5_write_samples SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hdf5_write_samples.cc DEPS mirvok_radar_hdf5)
