mirvok_fuzz(serve_request SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/serve_request.cc DEPS mirvok_radar_cli CORPUS ${CMAKE_SOURCE_DIR}/testdata/serve/request_corpus)
