mirvok_fuzz(cli_options SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/cli_options.cc DEPS mirvok_radar_cli CORPUS ${CMAKE_SOURCE_DIR}/testdata/cli/options_corpus)
