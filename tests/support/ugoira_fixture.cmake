# Animations made at test time, and animated WebPs read back (tests/media, bench/ugoira, tests/e2e).
if(TARGET corvane_media)
  add_library(corvane_test_ugoira STATIC ${CMAKE_CURRENT_LIST_DIR}/ugoira_fixture.cpp)
  target_link_libraries(corvane_test_ugoira PUBLIC corvane_options
    PRIVATE PkgConfig::LIBZIP PkgConfig::TURBOJPEG PkgConfig::LIBPNG PkgConfig::WEBPDEMUX PkgConfig::WEBP)
  target_include_directories(corvane_test_ugoira PUBLIC ${PROJECT_SOURCE_DIR}/tests)
endif()
