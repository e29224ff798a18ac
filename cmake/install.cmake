# Installation and the release packages.
#
#   cmake --install build [--prefix DIR] [--strip]
#       puts json-check, json-pretty and json-compact in bin/, their manual
#       pages in share/man/man1/ (json-compact's a link to json-pretty's, the
#       rewriters' page), the README, the copyright file and the changelog
#       in share/doc/json-suite/, and lintian's overrides in
#       share/lintian/overrides/json-suite.
#   cd build && cpack -G DEB
#       makes json-suite_<version>_<arch>.deb from the same rules, installed
#       under /usr; its dependencies come from dpkg-shlibdeps (dpkg-dev).
#   cd build-win32 && cpack -G ZIP          (the Windows cross build)
#       makes json-suite-<version>-win32.zip: one folder with the three .exe
#       files, README.txt, LICENSE.txt and the manual pages as text
#       (json-check.txt, and json-pretty.txt for both rewriters).

set(JSON_MAINTAINER "json-suite maintainers <maintainers@json-suite.org>")
set(CPACK_PACKAGE_NAME "json-suite")
set(CPACK_PACKAGE_VENDOR "the json-suite authors")
set(CPACK_PACKAGE_CONTACT "${JSON_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check, indent and compact JSON files in place")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The Windows zip: one folder, json-suite-<version>-win32, that the user puts
  # on PATH, with the programs beside their documents as Windows text files
  # (CR LF line ends; the manual pages rendered to text by groff at build time,
  # each page once: a link page has no text of its own).
  find_program(JSON_GROFF_PROGRAM groff REQUIRED)
  mark_as_advanced(JSON_GROFF_PROGRAM)
  install(TARGETS json-check json-pretty json-compact RUNTIME DESTINATION .)
  set(sources README.md LICENSE)
  set(names README.txt LICENSE.txt)
  foreach(program json-check json-pretty json-compact)
    json_man_page(${program} page)
    if(page STREQUAL "${program}.1")
      list(APPEND sources man/${page})
      list(APPEND names ${program}.txt)
    endif()
  endforeach()
  set(texts "")
  foreach(source name IN ZIP_LISTS sources names)
    set(render "")
    if(source MATCHES "^man/")
      set(render -DGROFF=${JSON_GROFF_PROGRAM})
    endif()
    set(text ${CMAKE_CURRENT_BINARY_DIR}/win32-texts/${name})
    add_custom_command(
      OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/${source} -DOUTPUT=${text} ${render}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows-text.cmake
      DEPENDS ${source} cmake/windows-text.cmake
      COMMENT "Writing ${name}"
      VERBATIM)
    list(APPEND texts ${text})
  endforeach()
  add_custom_target(windows-texts ALL DEPENDS ${texts})
  install(FILES ${texts} DESTINATION .)

  set(CPACK_GENERATOR "ZIP")
  set(CPACK_PACKAGE_FILE_NAME "json-suite-${PROJECT_VERSION}-win32")
  include(CPack)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS json-check json-pretty json-compact
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# lintian's word on what it cannot tell from the programs (the file says why).
install(FILES package/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME json-suite)

# A stripped install also drops the compiler's version notes (.comment), as
# Debian's strip does: nothing reads them at run time.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program json-check json-pretty json-compact)
        execute_process(
          COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()")
endif()

# json_install_gzipped(SOURCE DESTINATION): installs SOURCE as SOURCE.gz,
# compressed at build time. Debian wants manual pages and the changelog
# compressed with gzip -9n (no name, no time stamp, so the bytes never change
# between builds); where gzip is missing the file is installed as it is, which
# man and zless read too.
find_program(JSON_GZIP_PROGRAM gzip)
mark_as_advanced(JSON_GZIP_PROGRAM)
function(json_install_gzipped source destination)
  if(NOT JSON_GZIP_PROGRAM)
    install(FILES ${source} DESTINATION ${destination})
    return()
  endif()
  get_filename_component(name ${source} NAME)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/gzip/${name})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gzip
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${JSON_GZIP_PROGRAM} -9nf ${copy}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY JSON_GZIPPED_FILES ${copy}.gz)
  install(FILES ${copy}.gz DESTINATION ${destination})
endfunction()

# The pages are written by hand in man/. A page that is only a `.so` link
# (json-compact.1) is installed as a symbolic link to the page it names, as
# Debian prefers for a page with several names.
foreach(program json-check json-pretty json-compact)
  json_man_page(${program} page)
  if(page STREQUAL "${program}.1")
    json_install_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/man/${page} ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    set(suffix "")
    if(JSON_GZIP_PROGRAM)
      set(suffix .gz)
    endif()
    set(link ${CMAKE_CURRENT_BINARY_DIR}/man-links/${program}.1${suffix})
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man-links)
    file(CREATE_LINK ${page}${suffix} ${link} SYMBOLIC)
    install(FILES ${link} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
# A native Debian package: its changelog is the project's own, changelog.gz.
json_install_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/package/changelog ${CMAKE_INSTALL_DOCDIR})
get_property(gzipped GLOBAL PROPERTY JSON_GZIPPED_FILES)
if(gzipped)
  add_custom_target(compressed-documents ALL DEPENDS ${gzipped})
endif()

# The copyright file in Debian's machine-readable format, made from LICENSE so
# the two never disagree: its copyright line, then its text as the licence
# paragraph (lines indented by one space, an empty line written as " .").
# "Expat" is Debian's name for this MIT licence text.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE license)
string(REPLACE "Copyright (c) " "" JSON_COPYRIGHT_HOLDERS "${JSON_COPYRIGHT}")
string(FIND "${license}" "Permission is hereby granted" start)
if(JSON_COPYRIGHT_HOLDERS STREQUAL "" OR start LESS 0)
  message(FATAL_ERROR "LICENSE: no copyright line or no permission text")
endif()
string(SUBSTRING "${license}" ${start} -1 JSON_LICENSE_TEXT)
string(STRIP "${JSON_LICENSE_TEXT}" JSON_LICENSE_TEXT)
string(REPLACE "\n\n" "\n.\n" JSON_LICENSE_TEXT "${JSON_LICENSE_TEXT}")
string(REPLACE "\n" "\n " JSON_LICENSE_TEXT " ${JSON_LICENSE_TEXT}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: json-suite
Upstream-Contact: @JSON_MAINTAINER@

Files: *
Copyright: @JSON_COPYRIGHT_HOLDERS@
License: Expat
@JSON_LICENSE_TEXT@
Comment: The programs are linked with one library of other authors:
 fast_float (numeral conversion), used under the Boost Software License 1.0,
 one of its three licences, which asks for no notice in programs.
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---------------------------------------------------------------- Debian package

set(CPACK_GENERATOR "DEB")
# The files land under /usr whatever CMAKE_INSTALL_PREFIX the build has.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEBIAN_PACKAGE_NAME "json-suite")
# A cross build's package is for the target's architecture (i386 for
# i686-linux-gnu), not the build machine's, which cpack would take.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE JSON_TARGET_TRIPLE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND dpkg-architecture -t${JSON_TARGET_TRIPLE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE JSON_DEBIAN_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(JSON_DEBIAN_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${JSON_DEBIAN_ARCHITECTURE})
  endif()
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${JSON_MAINTAINER}")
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
