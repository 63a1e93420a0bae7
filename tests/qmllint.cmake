# Lints every QML file of the client (src/) and of its tests (tests/) against the built QML
# modules, and fails on any message at all. Run by CTest as the test `qmllint`:
#   cmake -DQMLLINT=<qmllint> -DSOURCE_DIR=<checkout> -DIMPORT_DIR=<build>/qml -P qmllint.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false ${SOURCE_DIR}/src/*.qml ${SOURCE_DIR}/tests/*.qml)
list(SORT files)
list(LENGTH files count)
execute_process(
  COMMAND ${QMLLINT} -I ${IMPORT_DIR} ${files}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
string(STRIP "${out}${err}" report)
if(NOT status EQUAL 0 OR NOT report STREQUAL "")
  message(FATAL_ERROR "${report}\n\n"
    "qmllint is not clean (exit status ${status}): every QML file under src/ and tests/ must lint "
    "without a single message. Usual fixes: delegates declare `required property` for the roles "
    "they use instead of reading roles by name; `pragma ComponentBehavior: Bound` in files whose "
    "delegates or inline components reach ids outside them; qualify access through ids "
    "(`root.x`, not `x` from a parent); give properties types; make C++ types QML sees known to "
    "it (QML_ELEMENT, QML_FOREIGN + QML_ANONYMOUS for property types, Q_PROPERTY with a registered "
    "type). Build first (the modules' type information comes from the build), then rerun with "
    "`ctest -R qmllint --output-on-failure`.")
endif()
message(STATUS "qmllint: ${count} QML files, no messages")
