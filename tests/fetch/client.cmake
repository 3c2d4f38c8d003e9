# The fetch client: its I/O-free rules, and the client against loopback servers.
corvane_test(fetch_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fetch_client_test.cpp
  LIBS corvane_fetch corvane_http_servers corvane_test_pki)
corvane_test(fetch_client_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fetch_client_rules_test.cpp ${CMAKE_CURRENT_LIST_DIR}/address_deny_test.cpp
  LIBS corvane_fetch)
corvane_test(fetch_proxy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
  LIBS corvane_fetch corvane_http_servers corvane_test_pki)
corvane_test(fetch_credential_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/credential_test.cpp
  LIBS corvane_fetch corvane_http_servers corvane_test_pki)
