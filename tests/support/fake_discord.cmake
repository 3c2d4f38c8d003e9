# The fake Discord (REST and gateway over TLS) as a library for tests and as a program.
add_library(corvane_fake_discord STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_discord.cpp)
target_link_libraries(corvane_fake_discord
  PUBLIC corvane_options
  PRIVATE corvane_runtime corvane_text Boost::json ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(corvane_fake_discord PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_precompile_headers(corvane_fake_discord PRIVATE ${CORVANE_ASIO_PCH})

add_executable(fake_discord ${CMAKE_CURRENT_LIST_DIR}/fake_discord_main.cpp)
target_link_libraries(fake_discord PRIVATE corvane_fake_discord corvane_test_pki corvane_options)
