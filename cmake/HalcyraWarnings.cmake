# Warnings as errors on the project's own code. Third-party headers stay quiet because they
# arrive through imported targets (Qt, QCoro, Boost, GTest, benchmark, pkg-config), whose
# include folders CMake passes as system folders (-isystem).

set(HALCYRA_WARNINGS_GNU -Wall -Wextra -Wpedantic -Werror)
# MSVC has never compiled this code: it reports at /W4 without stopping the build, until a
# Windows build has been made clean and /WX can join.
set(HALCYRA_WARNINGS_MSVC /W4 /permissive- /external:W0)

# halcyra_project_warnings(TARGET): the full set on TARGET's own sources. Sources that Qt's tools
# write into the build tree (type registrations, resources, plugin stubs) warn too but never stop
# the build: their text is not ours to fix. Moc output and the QML modules' byte code (data only)
# are not among them; they are clean, and stay in their targets' unity batches, which a source
# with options of its own would leave.
function(halcyra_project_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:${HALCYRA_WARNINGS_GNU}>
    $<$<CXX_COMPILER_ID:MSVC>:${HALCYRA_WARNINGS_MSVC}>)
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    if(IS_ABSOLUTE "${src}" AND src MATCHES "\\.(cpp|cc|cxx)$")
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${src}" NORMALIZE generated)
      if(generated AND NOT src MATCHES "/\\.rcc/qmlcache/")
        set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
          $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-Wno-error>)
      endif()
    endif()
  endforeach()
endfunction()

# halcyra_project_warnings_in(DIR...): applies halcyra_project_warnings to every compiled target
# defined under DIR, so a target added later is covered without anyone remembering to.
function(halcyra_project_warnings_in)
  foreach(dir IN LISTS ARGN)
    _halcyra_collect_targets(${dir} targets)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        halcyra_project_warnings(${t})
      endif()
    endforeach()
  endforeach()
endfunction()

function(_halcyra_collect_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _halcyra_collect_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
