# Discord's side of the gateway's stream compression, for the fake, tests and benchmarks.
add_library(corvane_test_gateway_compressor STATIC ${CMAKE_CURRENT_LIST_DIR}/gateway_compressor.cpp)
target_link_libraries(corvane_test_gateway_compressor
  PUBLIC corvane_gateway_compression PRIVATE ZLIB::ZLIB PkgConfig::ZSTD)
target_include_directories(corvane_test_gateway_compressor PUBLIC ${PROJECT_SOURCE_DIR}/tests)

# The fake Discord (REST and gateway over TLS) as a library for tests and as a program.
add_library(corvane_fake_discord STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_discord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_discord_reading.cpp)
target_link_libraries(corvane_fake_discord
  PUBLIC corvane_options
  PRIVATE corvane_runtime corvane_text corvane_test_gateway_compressor Boost::json OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(corvane_fake_discord PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_precompile_headers(corvane_fake_discord PRIVATE ${CORVANE_ASIO_PCH})

add_executable(fake_discord ${CMAKE_CURRENT_LIST_DIR}/fake_discord_main.cpp)
target_link_libraries(fake_discord PRIVATE corvane_fake_discord corvane_test_pki corvane_options)
