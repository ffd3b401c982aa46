mirvok_bench(cfradial_write SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfradial_write.cc DEPS mirvok_radar_io mirvok_radar_io_cfradial)
target_compile_definitions(cfradial_write PRIVATE MIRVOK_BENCH_NETCDF4_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/cfradial_write_netcdf4.py" MIRVOK_BENCH_PYTHON="${MIRVOK_PYTHON}")
