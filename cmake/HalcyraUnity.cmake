# Unity builds: a target's files compile a few at a time in one translation unit. Each file alone
# paid again for the same Asio, Beast, JSON, Qt and QCoro instantiations, most of its compile time:
# seven of the server's handler files take 19 s together and 46 s apart. GCC takes the files a batch
# includes for headers, and warns about coroutine frames (types with internal linkage) as it would
# in a header.

# halcyra_unity_groups(TARGET GROUP NAME FILES... [GROUP NAME FILES...]): TARGET's files in these
# batches.
function(halcyra_unity_groups target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(group)
  foreach(arg ${ARGN})
    if(arg STREQUAL "GROUP")
      set(group "")
    elseif(group STREQUAL "")
      set(group ${arg})
    else()
      set_source_files_properties(${arg} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}_${group})
    endif()
  endforeach()
  halcyra_unity_flags(${target})
endfunction()

# halcyra_unity_batches(TARGET N): TARGET's files in batches of N, in the order they are listed.
function(halcyra_unity_batches target n)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${n})
  halcyra_unity_flags(${target})
endfunction()

function(halcyra_unity_flags target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
