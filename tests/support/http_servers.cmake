# Loopback HTTP servers (plain, TLS, CONNECT proxy) for the tests of networked code.
add_library(corvane_http_servers STATIC ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp)
target_include_directories(corvane_http_servers PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(corvane_http_servers PUBLIC corvane_options PRIVATE corvane_runtime OpenSSL::SSL)
target_precompile_headers(corvane_http_servers PRIVATE ${CORVANE_ASIO_PCH})
