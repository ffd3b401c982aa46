mirvok_bench(render SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/render.cc DEPS mirvok_radar_cli fmt::fmt)
target_compile_definitions(render PRIVATE MIRVOK_SHARED_DATA_DIR_BENCH="${CMAKE_SOURCE_DIR}/../shared/data/nexrad_l2/KLBB20160601_150025_V06")
target_compile_definitions(render PRIVATE MIRVOK_BENCH_MATPLOTLIB_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/render_matplotlib.py")
