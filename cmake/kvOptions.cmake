# Warnings and sanitizers for the project's own targets.
add_library(kvWarnings INTERFACE)
target_compile_options(kvWarnings INTERFACE -Wall -Wextra)

if(KV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# ThreadSanitizer: the test programs whose names match KV_TSAN_TESTS are labelled "tsan"
# and built by the target kvTsanTests.
if(KV_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# kv_shared_object(<target>): a deliverable shared object named "<target>.so"
# (no "lib" prefix) whose exports are limited to those marked KV_EXPORT, and whose
# undefined symbols are errors at link time.
function(kv_shared_object target)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so")
  if(NOT KV_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  # The deliverables find each other in their own folder.
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
endfunction()

# kv_test(<name> SOURCES ... LIBS ...): one GoogleTest program, registered with ctest.
function(kv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kvWarnings GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  include(GoogleTest)
  # Programs that drive headless Chromium take turns: several browsers starting at once
  # on a loaded machine miss their own time limits.
  set(lock "")
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(path ${src} ABSOLUTE)
    file(READ ${path} text)
    string(FIND "${text}" "hromium" at)
    if(NOT at EQUAL -1)
      set(lock RESOURCE_LOCK chromium)
    endif()
  endforeach()
  set(labels "")
  if(KV_SANITIZE_THREAD AND name MATCHES "${KV_TSAN_TESTS}")
    set(labels LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY kvTsanTests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${lock} ${labels})
endfunction()

# kv_test_folder([PREFIX <name>] LIBS ...): one test program per "test_*.cpp" file of the
# calling folder, named "<folder>_<file>" (or "<name>_<file>"), each linked with LIBS.
function(kv_test_folder)
  cmake_parse_arguments(T "" "PREFIX" "LIBS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(T_PREFIX)
    set(folder ${T_PREFIX})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    kv_test(${folder}_${stem} SOURCES ${src} LIBS ${T_LIBS})
  endforeach()
endfunction()
