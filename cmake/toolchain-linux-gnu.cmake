# toolchain-linux-gnu.cmake - the part shared by the Linux cross toolchains
# (toolchain-i686-linux-gnu.cmake, toolchain-aarch64-linux-gnu.cmake,
# toolchain-s390x-linux-gnu.cmake), which set JSON_CROSS_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR and then include this file. The compilers are
# Debian's cross compilers (package g++-TRIPLE), whose target libraries live
# in /usr/TRIPLE.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${JSON_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${JSON_CROSS_TRIPLE}-g++)

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${JSON_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The suites of a target this machine cannot run (all but i386) run under
# qemu-user (package qemu-user), with the target's libraries from /usr/TRIPLE.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  find_program(JSON_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
  if(JSON_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${JSON_QEMU} -L /usr/${JSON_CROSS_TRIPLE})
  endif()
endif()
