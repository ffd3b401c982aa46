mirvok_bench(hdf5_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hdf5_read.cc DEPS mirvok_radar_hdf5 TBB::tbb ZLIB::ZLIB PkgConfig::libdeflate)
target_compile_definitions(hdf5_read PRIVATE MIRVOK_BENCH_H5PY_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/hdf5_read_h5py.py" MIRVOK_BENCH_PYTHON="${MIRVOK_PYTHON}")
