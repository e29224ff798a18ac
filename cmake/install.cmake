# Installation and the Debian package.
#
#   cmake --install build [--prefix DIR] [--strip]
#       puts json-check, json-pretty and json-compact in bin/, their manual
#       pages in share/man/man1/ and the README in share/doc/json-suite/.
#   cd build && cpack -G DEB
#       makes json-suite_<version>_<arch>.deb from the same rules, installed
#       under /usr; its dependencies come from dpkg-shlibdeps (dpkg-dev).

include(GNUInstallDirs)

install(TARGETS json-check json-pretty json-compact
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The pages are written by hand in man/. Debian wants them compressed with
# gzip -9n (no name, no time stamp, so the bytes never change between builds);
# where gzip is missing they are installed as they are, which man reads too.
set(JSON_MAN_PAGES json-check.1 json-pretty.1 json-compact.1)
find_program(JSON_GZIP_PROGRAM gzip)
mark_as_advanced(JSON_GZIP_PROGRAM)
set(JSON_MAN_INSTALL_FILES "")
foreach(page IN LISTS JSON_MAN_PAGES)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/man/${page})
  if(JSON_GZIP_PROGRAM)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
    add_custom_command(
      OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
      COMMAND ${JSON_GZIP_PROGRAM} -9nf ${copy}
      DEPENDS ${source}
      COMMENT "Compressing manual page ${page}"
      VERBATIM)
    list(APPEND JSON_MAN_INSTALL_FILES ${copy}.gz)
  else()
    list(APPEND JSON_MAN_INSTALL_FILES ${source})
  endif()
endforeach()
if(JSON_GZIP_PROGRAM)
  add_custom_target(man-pages ALL DEPENDS ${JSON_MAN_INSTALL_FILES})
endif()
install(FILES ${JSON_MAN_INSTALL_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---------------------------------------------------------------- packaging

set(CPACK_PACKAGE_NAME "json-suite")
set(CPACK_PACKAGE_VENDOR "JSON suite developers")
set(CPACK_PACKAGE_CONTACT "JSON suite developers <json-suite@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check, indent and compact JSON files in place")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
# The files land under /usr whatever CMAKE_INSTALL_PREFIX the build has.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEBIAN_PACKAGE_NAME "json-suite")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "JSON suite developers <json-suite@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Three small command-line programs over one JSON library:
json-check reports whether each named file holds a valid JSON document and
names the failure (JSON_ERROR_VALUE_EXPECTED, ...); json-pretty rewrites each
file in place with line feeds and four-space indentation; json-compact
rewrites each file in place without layout whitespace.
.
Rewrites are safe: the new text goes to a temporary file that is renamed over
the original, which keeps its permission bits; read-only files are refused.")

include(CPack)
