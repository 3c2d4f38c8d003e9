# The demo without a token (scripts/demo): the real bot against the fakes in a private network.
add_executable(corvane_demo ${CMAKE_CURRENT_LIST_DIR}/demo_main.cpp
  ${PROJECT_SOURCE_DIR}/tests/e2e/private_network.cpp)
target_link_libraries(corvane_demo PRIVATE corvane_fake_discord corvane_http_servers corvane_test_pki
  corvane_test_process corvane_test_paths corvane_options Boost::json)
target_include_directories(corvane_demo PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(corvane_demo corvane)

# Smoke test: the demo runs to its end and its account names both posts (root only).
add_test(NAME demo COMMAND ${CMAKE_CURRENT_LIST_DIR}/demo_test.sh $<TARGET_FILE:corvane_demo>
  $<TARGET_FILE:corvane>)
set_tests_properties(demo PROPERTIES SKIP_RETURN_CODE 77)
