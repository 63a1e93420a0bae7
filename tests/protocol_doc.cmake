# docs/protocol.md names every real-time command and event the code handles, and nothing else.
# Run by CTest as the test `protocol_doc`:
#   cmake -DSOURCE_DIR=<checkout> -P protocol_doc.cmake
# Compares
#   - the document's command table with the server's command table (`{"name", &App::on...}` and
#     `type == "name"` in server/src/realtime.cpp): the same names both ways;
#   - the document's event table with the events the app dispatches (the rows `{"name", &W::...}`
#     of WsService's event table in src/core/ws_service.cpp): the same names both ways;
#   - and one way: every command the app sends (`command("name")` in ws_service.cpp) is in the
#     command table, every event the server builds (`event("name")` in server/src/*.cpp) in the
#     event table.
cmake_minimum_required(VERSION 3.25)
set(doc_file ${SOURCE_DIR}/docs/protocol.md)
set(server_table ${SOURCE_DIR}/server/src/realtime.cpp)
set(client_file ${SOURCE_DIR}/src/core/ws_service.cpp)
set(commands_heading "## Commands: client to server")
set(events_heading "## Events: server to client")

set(problems "")

# The names in the one table under `heading`: rows whose first cell is a quoted name.
function(doc_table_names heading out)
  file(READ ${doc_file} doc)
  string(FIND "${doc}" "\n${heading}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${doc_file} has no heading \"${heading}\": the check reads the table under it.")
  endif()
  string(SUBSTRING "${doc}" ${start} -1 section)
  string(LENGTH "${heading}" skip)
  math(EXPR skip "${skip} + 2")
  string(SUBSTRING "${section}" ${skip} -1 section)
  string(FIND "${section}" "\n## " end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${section}" 0 ${end} section)
  endif()
  string(REGEX MATCHALL "\n[|]" rows "${section}")
  string(REGEX MATCHALL "\n[|] \"[a-z0-9-]+\" [|]" named "${section}")
  list(LENGTH rows nrows)
  list(LENGTH named nnamed)
  math(EXPR others "${nrows} - ${nnamed}")
  if(nnamed EQUAL 0 OR NOT others EQUAL 2)
    message(FATAL_ERROR "${doc_file}, under \"${heading}\": expected one table whose rows each start with "
      "a quoted name (| \"name\" | ...), besides its header and separator; found ${nnamed} named rows "
      "among ${nrows} table lines. Give every row its name in double quotes in the first column, "
      "and keep other tables out of this section.")
  endif()
  set(names "")
  foreach(row IN LISTS named)
    string(REGEX REPLACE "^\n[|] \"([a-z0-9-]+)\" [|]$" "\\1" name "${row}")
    list(APPEND names ${name})
  endforeach()
  set(seen "")
  foreach(name IN LISTS names)
    if(name IN_LIST seen)
      message(FATAL_ERROR "${doc_file}, under \"${heading}\": \"${name}\" has more than one row; keep one.")
    endif()
    list(APPEND seen ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The names captured by `regex` (one group) in the files; fails when there are none, which means
# the code has changed shape and this check must learn its new one.
function(code_names out regex what)
  set(names "")
  foreach(f IN LISTS ARGN)
    file(READ ${f} text)
    string(REGEX MATCHALL "${regex}" hits "${text}")
    foreach(hit IN LISTS hits)
      string(REGEX REPLACE "${regex}" "\\1" name "${hit}")
      list(APPEND names ${name})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  if(NOT names)
    message(FATAL_ERROR "found no ${what} with the pattern ${regex} in ${ARGN}: the code no longer has the "
      "shape tests/protocol_doc.cmake reads; update the pattern there.")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Adds a problem for every name of `have` that `want` lacks.
macro(report_missing have want text)
  foreach(name IN LISTS ${have})
    if(NOT name IN_LIST ${want})
      string(REPLACE "NAME" "${name}" line "${text}")
      list(APPEND problems "${line}")
    endif()
  endforeach()
endmacro()

doc_table_names("${commands_heading}" doc_commands)
doc_table_names("${events_heading}" doc_events)

code_names(server_commands "[{]\"([a-z0-9-]+)\", &App::on" "real-time commands" ${server_table})
code_names(server_specials "type == \"([a-z0-9-]+)\"" "commands handled before the table (\"auth\")" ${server_table})
list(APPEND server_commands ${server_specials})
code_names(client_events "[{]\"([a-z0-9-]+)\", &W::" "event names" ${client_file})
code_names(client_commands "command[(]\"([a-z0-9-]+)\"[)]" "commands the app sends" ${client_file})
file(GLOB server_sources ${SOURCE_DIR}/server/src/*.cpp)
code_names(server_events "event[(]\"([a-z0-9-]+)\"[)]" "events the server builds" ${server_sources})

report_missing(server_commands doc_commands
  "the server handles the command \"NAME\" (server/src/realtime.cpp) but docs/protocol.md has no row for it under \"${commands_heading}\": add | \"NAME\" | members | who may send it | answer | refusals |")
report_missing(doc_commands server_commands
  "docs/protocol.md lists the command \"NAME\" under \"${commands_heading}\" but the server does not handle it: remove the row, or add the handler to commands[] in server/src/realtime.cpp")
report_missing(client_events doc_events
  "the app handles the event \"NAME\" (WsService::kEvents, src/core/ws_service.cpp) but docs/protocol.md has no row for it under \"${events_heading}\": add | \"NAME\" | members | when, and to whom |")
report_missing(doc_events client_events
  "docs/protocol.md lists the event \"NAME\" under \"${events_heading}\" but the app does not handle it: remove the row, or give it a row in WsService::kEvents (src/core/ws_service.cpp)")
report_missing(client_commands doc_commands
  "the app sends the command \"NAME\" (src/core/ws_service.cpp) but docs/protocol.md has no row for it under \"${commands_heading}\"")
report_missing(server_events doc_events
  "the server sends the event \"NAME\" (event(\"NAME\") in server/src) but docs/protocol.md has no row for it under \"${events_heading}\"")

if(problems)
  list(JOIN problems "\n  " report)
  message(FATAL_ERROR "docs/protocol.md and the code disagree:\n  ${report}")
endif()
list(LENGTH doc_commands ncommands)
list(LENGTH doc_events nevents)
message(STATUS "docs/protocol.md: ${ncommands} commands and ${nevents} events, as the code handles them")
