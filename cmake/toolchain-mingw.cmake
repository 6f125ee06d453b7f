# Cross-building for 64-bit Windows with Debian's MinGW-w64 compilers, the
# "posix" flavour: its C++ runtime has std::thread and std::mutex, which the
# stand-in and the server link use.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kzr2_mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kzr2_mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kzr2_mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${kzr2_mingw_prefix}-windres)

# Headers and libraries come from the MinGW tree only; programs to run
# during the build from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${kzr2_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
