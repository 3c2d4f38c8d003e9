corvane_test(fetch_url_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
  LIBS corvane_fetch_text Boost::json)
corvane_test(fetch_text_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_decode_test.cpp
  LIBS corvane_fetch_text Boost::json)

# libFuzzer targets (clang only):
#   CXX=clang++ cmake -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=ON ...; fetch_url_fuzz; fetch_text_fuzz
if(CORVANE_FUZZ)
  foreach(target fetch_url_fuzz:url_fuzz.cpp fetch_text_fuzz:text_decode_fuzz.cpp)
    string(REPLACE ":" ";" parts ${target})
    list(GET parts 0 name)
    list(GET parts 1 source)
    add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
    target_link_libraries(${name} PRIVATE corvane_fetch_text corvane_options)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
