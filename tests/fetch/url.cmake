corvane_test(fetch_url_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
  LIBS corvane_fetch_text Boost::json)
