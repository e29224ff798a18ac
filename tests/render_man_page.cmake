# render_man_page.cmake - run by ctest as a script (cmake -P) for each manual
# page: -DPAGE=<the page> -DREADME=<the project's README.md>.
# The page must render with groff without a single warning and have its
# sections, and it must carry the README's exit-status rows and exactly the
# README's message lines that its program prints. Skipped (not failed) only
# where groff is not installed at all.
find_program(GROFF groff)
if(NOT GROFF)
  message("groff is not installed: manual page not rendered (SKIPPED)")
  return()
endif()
get_filename_component(program "${PAGE}" NAME_WE)

# The rows of a README table, found by `pattern`; fails when fewer than
# `minimum` are found, since then the table itself has moved.
function(readme_rows variable pattern minimum table)
  file(STRINGS "${README}" rows REGEX "${pattern}")
  list(LENGTH rows count)
  if(count LESS minimum)
    message(FATAL_ERROR "${README}: ${table} not found (${count} rows)")
  endif()
  set(${variable} "${rows}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND "${GROFF}" -ww -man -Tutf8 -P-cbou "${PAGE}"
                OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff exits with ${status} on ${PAGE}:\n${warnings}")
endif()
foreach(section NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" NOTES EXAMPLES "SEE ALSO")
  string(FIND "${text}" "\n${section}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "${PAGE}: no ${section} section")
  endif()
endforeach()
string(REGEX REPLACE " +" " " flat "${text}")
readme_rows(rows "^\\| *[0-9]+ \\| (0|0x[0-9A-F]+) \\|" 14 "exit-status table")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^\\| *([0-9]+) \\| ([0-9A-Fx]+) \\| `?([A-Za-z_]+)" match "${row}")
  set(line " ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3}\n")
  string(FIND "${flat}" "\n${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${PAGE}: exit-status row '${line}' of the README is missing")
  endif()
endforeach()
file(READ "${PAGE}" source)
string(REPLACE "\\-" "-" source "${source}")
readme_rows(rows "^\\| `\t[^`.]+\\.` \\| [a-z-]+ \\|" 9 "table of message lines")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^\\| `(\t[^`]+)` \\| ([a-z-]+) \\|" match "${row}")
  set(message "\"${CMAKE_MATCH_1}\"")
  set(printer ${CMAKE_MATCH_2})
  string(FIND "${source}" "${message}" at)
  if(printer STREQUAL "all" OR printer STREQUAL program
     OR (printer STREQUAL "rewriters" AND NOT program STREQUAL "json-check"))
    if(at LESS 0)
      message(FATAL_ERROR "${PAGE}: message line ${message} of the README is missing")
    endif()
  elseif(at GREATER_EQUAL 0)
    message(FATAL_ERROR "${PAGE}: lists ${message}, which ${program} never prints")
  endif()
endforeach()
