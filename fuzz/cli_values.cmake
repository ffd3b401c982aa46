mirvok_fuzz(cli_values SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/cli_values.cc DEPS mirvok_radar_cli CORPUS ${CMAKE_SOURCE_DIR}/testdata/cli/values_corpus)
