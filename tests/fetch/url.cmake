corvane_test(fetch_url_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
  LIBS corvane_fetch_text Boost::json)
corvane_test(fetch_text_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_decode_test.cpp
  LIBS corvane_fetch_text Boost::json)
