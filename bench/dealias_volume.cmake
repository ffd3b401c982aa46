mirvok_bench(dealias_volume SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dealias_volume.cc DEPS mirvok_radar_correct mirvok_radar_io_nexrad fmt::fmt TBB::tbb)
target_compile_definitions(dealias_volume PRIVATE MIRVOK_BENCH_PYART_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/dealias_volume_pyart.py"
                           MIRVOK_BENCH_VENV_PYTHON="${CMAKE_BINARY_DIR}/pypi-venv/bin/python")
target_include_directories(dealias_volume PRIVATE ${CMAKE_SOURCE_DIR}/src)
