# The URL layer and the text rule: no I/O.
add_library(corvane_fetch_text STATIC
  ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoding_utf8.cpp
)
target_link_libraries(corvane_fetch_text PUBLIC corvane_options PRIVATE ICU::uc ICU::i18n ICU::data)
