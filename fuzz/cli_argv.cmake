mirvok_fuzz(cli_argv SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/cli_argv.cc DEPS mirvok_radar_cli CORPUS ${CMAKE_SOURCE_DIR}/testdata/cli/argv_corpus)
