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
