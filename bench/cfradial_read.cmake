mirvok_bench(cfradial_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfradial_read.cc DEPS mirvok_radar_io_cfradial TBB::tbb)
target_compile_definitions(cfradial_read PRIVATE MIRVOK_BENCH_NETCDF4_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/cfradial_read_netcdf4.py" MIRVOK_BENCH_PYTHON="${MIRVOK_PYTHON}")
