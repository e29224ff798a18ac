# man_page.cmake - run by ctest as a script (cmake -P) for each manual page,
# -DPAGE=<the page>. The page must render with groff without a single
# warning. A page that is only a link, `.so man1/OTHER.1` as man reads it,
# must name a page beside it, which is rendered in its place.
find_program(GROFF groff REQUIRED)  # Debian: groff-base

file(READ "${PAGE}" source)
if(source MATCHES "^\\.so ")
  if(NOT source MATCHES "^\\.so man1/([^/\n]+\\.1)\n?$")
    message(FATAL_ERROR "${PAGE}: a link page holds one line, .so man1/OTHER.1")
  endif()
  get_filename_component(directory "${PAGE}" DIRECTORY)
  set(PAGE "${directory}/${CMAKE_MATCH_1}")
  if(NOT EXISTS "${PAGE}")
    message(FATAL_ERROR "the link's target ${PAGE} does not exist")
  endif()
endif()

execute_process(COMMAND "${GROFF}" -man -ww -z -Tutf8 "${PAGE}"
                ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff exits with ${status} on ${PAGE}:\n${warnings}")
endif()
