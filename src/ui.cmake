# The QML module "Halcyra" (static) and the `halcyra` executable.
# Screens and widgets are globbed: add a .qml file to views/ or widgets/, or a C++ class with
# QML_ELEMENT to views/*.h|cpp or widgets/*.h|cpp, and it becomes part of the module.
# Every QML file imports the module itself (`import Halcyra`) to see types living in the other
# folder and the C++ types; QML reaches the store through the context property `appState`.
file(GLOB HALCYRA_UI_QML CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/views/*.qml ${CMAKE_CURRENT_SOURCE_DIR}/widgets/*.qml)
file(GLOB HALCYRA_UI_CPP CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/views/*.h ${CMAKE_CURRENT_SOURCE_DIR}/views/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/widgets/*.h ${CMAKE_CURRENT_SOURCE_DIR}/widgets/*.cpp)

qt_add_qml_module(halcyra_ui
  URI Halcyra
  VERSION 1.0
  STATIC
  PLUGIN_TARGET halcyra_uiplugin
  QML_FILES ${HALCYRA_UI_QML}
  # The shell (application object, theme) is compiled here too so quick tests can use it.
  SOURCES ${HALCYRA_UI_CPP} halcyra_app.h halcyra_app.cpp theme.h theme.cpp
  NO_LINT)
target_include_directories(halcyra_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/views ${CMAKE_CURRENT_SOURCE_DIR}/widgets)
target_link_libraries(halcyra_ui PUBLIC halcyra_core
  Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2)

qt_add_executable(halcyra main.cpp)
target_link_libraries(halcyra PRIVATE halcyra_ui halcyra_uiplugin)
