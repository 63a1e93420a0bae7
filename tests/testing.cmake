# halcyra_add_qtest(NAME SOURCES... [LIBS ...]): one QtTest executable registered with CTest.
# Tests run on the offscreen platform and never touch the user's real settings or caches.
function(halcyra_add_qtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE halcyra_core halcyra_testsupport Qt6::Test ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;HOME=${CMAKE_BINARY_DIR}/test-home;XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-home/cache")
endfunction()

# halcyra_add_quicktest(NAME DIR [SOURCES ...] [LIBS ...]): one Qt Quick Test executable running
# every tst_*.qml in DIR against the real Halcyra module. Each test file gets a fresh real
# AppState and AppModels as the singletons `AppState` and `AppModels` (see
# tests/ui/support/quick_setup.h), the test singletons of `import HalcyraTest`, the Material dark
# theme, and the offscreen platform.
set(HALCYRA_QUICKTEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/ui/support)
function(halcyra_add_quicktest name dir)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  get_filename_component(abs_dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${name} ${HALCYRA_QUICKTEST_SUPPORT_DIR}/quicktest_main.cpp ${T_SOURCES})
  target_compile_definitions(${name} PRIVATE QUICK_TEST_SOURCE_DIR="${abs_dir}")
  target_link_libraries(${name} PRIVATE halcyra_quicktest halcyra_quicktestplugin halcyra_ui halcyra_uiplugin
    halcyra_testsupport Qt6::QuickTest Qt6::Test ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name} -input ${abs_dir})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;HOME=${CMAKE_BINARY_DIR}/test-home;XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-home/cache")
endfunction()

# halcyra_add_screenshots(NAME SOURCES... [LIBS ...] [COMPANION]): a screenshot walk, not a test;
# built only by its script under scripts/, with the walk helpers of ui/support. COMPANION: it runs
# the companion server, which is then built with it.
function(halcyra_add_screenshots name)
  cmake_parse_arguments(T "COMPANION" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${HALCYRA_QUICKTEST_SUPPORT_DIR})
  target_link_libraries(${name} PRIVATE halcyra_ui halcyra_uiplugin halcyra_testsupport Qt6::Test ${T_LIBS})
  if(T_COMPANION AND TARGET halcyra-server)
    add_dependencies(${name} halcyra-server)
  endif()
endfunction()
