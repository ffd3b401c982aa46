mirvok_bench(bench_command SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_command.cc DEPS mirvok_radar_cli fmt::fmt)
