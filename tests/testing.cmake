# halcyra_test_code(TARGET): the client tests' own code compiles at -O0 in the developer build. It
# mostly parses headers and calls into the libraries under test, which keep their optimisation.
function(halcyra_test_code target)
  if(HALCYRA_DEV_BUILD AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# _halcyra_absolute(OUT FILES...): FILES as absolute paths from the calling folder, for the
# executables made later in another folder.
function(_halcyra_absolute out)
  set(files)
  foreach(file ${ARGN})
    get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${file})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# halcyra_add_qtest(NAME SOURCES... [GROUP AREA] [LIBS ...] [TIMEOUT S]): one QtTest class registered
# with CTest. With GROUP, its file (NAME.cpp, ending in HALCYRA_TEST_MAIN or HALCYRA_TEST_GUILESS_MAIN
# from test_main.h) joins the area's one executable, halcyra_tests_AREA, made by
# halcyra_add_qtest_groups() once every folder is read; without, it is an executable of its own.
# Tests run on the offscreen platform and never touch the user's real settings or caches.
set(HALCYRA_TEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/support)
set(HALCYRA_TEST_ENV "QT_QPA_PLATFORM=offscreen;HOME=${CMAKE_BINARY_DIR}/test-home;XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-home/cache")
function(halcyra_add_qtest name)
  cmake_parse_arguments(T "" "TIMEOUT;GROUP" "SOURCES;LIBS" ${ARGN})
  if(T_GROUP)
    set(exe halcyra_tests_${T_GROUP})
    _halcyra_absolute(sources ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
    set_property(GLOBAL APPEND PROPERTY HALCYRA_QTEST_GROUPS ${T_GROUP})
    set_property(GLOBAL APPEND PROPERTY HALCYRA_QTEST_${T_GROUP}_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY HALCYRA_QTEST_${T_GROUP}_LIBS ${T_LIBS})
    add_test(NAME ${name} COMMAND ${exe} ${name})
  else()
    add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE halcyra_core halcyra_testsupport Qt6::Test ${T_LIBS})
    halcyra_test_code(${name})
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${HALCYRA_TEST_ENV}")
endfunction()

# halcyra_add_qtest_groups(): the executables of the GROUPs above, each with the shared main, its
# files compiled four at a time (unity batches). The tests that start the companion server need
# halcyra-server built too (a plain build makes both); it is no target dependency, which would hold
# every test file's compile back until the server is linked.
function(halcyra_add_qtest_groups)
  get_property(groups GLOBAL PROPERTY HALCYRA_QTEST_GROUPS)
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    set(exe halcyra_tests_${group})
    get_property(sources GLOBAL PROPERTY HALCYRA_QTEST_${group}_SOURCES)
    get_property(libs GLOBAL PROPERTY HALCYRA_QTEST_${group}_LIBS)
    list(REMOVE_DUPLICATES libs)
    add_executable(${exe} ${HALCYRA_TEST_SUPPORT_DIR}/test_main.cpp ${sources})
    target_link_libraries(${exe} PRIVATE halcyra_core halcyra_testsupport Qt6::Test ${libs})
    halcyra_test_code(${exe})
    halcyra_unity_batches(${exe} 4)
  endforeach()
endfunction()

# halcyra_add_quicktest(NAME DIR [SOURCES ...] [LIBS ...]): the tst_*.qml files in DIR as one test,
# run by the one Qt Quick Test executable (halcyra_quick_tests, made by halcyra_add_quicktest_exe()
# once every folder is read) against the real Halcyra module. NAME is tst_<suite>_quick; a folder
# with a set-up of its own registers it under <suite> (see quick_setup.h). Each test file gets a
# fresh real AppState and AppModels as the singletons `AppState` and `AppModels` (see
# tests/ui/support/quick_setup.h), the test singletons of `import HalcyraTest`, the Material dark
# theme, and the offscreen platform. SOURCES and LIBS join the executable.
set(HALCYRA_QUICKTEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/ui/support)
function(halcyra_add_quicktest name dir)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  get_filename_component(abs_dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^tst_(.*)_quick$" "\\1" suite ${name})
  _halcyra_absolute(sources ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY HALCYRA_QUICKTEST_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY HALCYRA_QUICKTEST_LIBS ${T_LIBS})
  add_test(NAME ${name} COMMAND halcyra_quick_tests ${suite} -input ${abs_dir})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Among the longer tests: started before the short ones.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} COST 20 ENVIRONMENT "${HALCYRA_TEST_ENV}")
endfunction()

function(halcyra_add_quicktest_exe)
  get_property(sources GLOBAL PROPERTY HALCYRA_QUICKTEST_SOURCES)
  get_property(libs GLOBAL PROPERTY HALCYRA_QUICKTEST_LIBS)
  list(REMOVE_DUPLICATES libs)
  add_executable(halcyra_quick_tests ${HALCYRA_QUICKTEST_SUPPORT_DIR}/quicktest_main.cpp ${sources})
  target_link_libraries(halcyra_quick_tests PRIVATE halcyra_quicktest halcyra_quicktestplugin halcyra_ui
    halcyra_uiplugin halcyra_testsupport Qt6::QuickTest Qt6::Test ${libs})
  halcyra_test_code(halcyra_quick_tests)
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
