mirvok_bench(dump SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dump.cc DEPS mirvok_radar_cli fmt::fmt)
target_compile_definitions(dump PRIVATE MIRVOK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
