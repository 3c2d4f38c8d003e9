# The HTTP client over the connection layer (net/), Asio, Beast and OpenSSL.
add_library(corvane_fetch STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fetch_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credential.cpp
  ${CMAKE_CURRENT_LIST_DIR}/body_bound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fetch_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/address_deny.cpp
)
target_link_libraries(corvane_fetch
  PUBLIC corvane_options corvane_fetch_text corvane_net corvane_runtime
  PRIVATE corvane_logging OpenSSL::SSL OpenSSL::Crypto)
target_precompile_headers(corvane_fetch PRIVATE ${CORVANE_ASIO_PCH})
