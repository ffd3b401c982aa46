find_package(nlohmann_json REQUIRED)
mirvok_bench(intl_fetch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/intl_fetch.cc DEPS mirvok_radar_data fmt::fmt nlohmann_json::nlohmann_json)
