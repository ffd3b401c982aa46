find_package(nlohmann_json REQUIRED)
mirvok_bench(cli_info SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_info.cc DEPS mirvok_radar_base nlohmann_json::nlohmann_json)
target_compile_definitions(cli_info PRIVATE MIRVOK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MIRVOK_BINARY_DIR="${CMAKE_BINARY_DIR}")
