mirvok_bench(info_report SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/info_report.cc DEPS mirvok_radar_cli fmt::fmt)
target_compile_definitions(info_report PRIVATE MIRVOK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
