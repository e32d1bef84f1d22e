# Cross-compiles for 64-bit Windows with the POSIX-thread MinGW-w64 compilers
# and runs the built programs (tests included) under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TVX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${TVX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TVX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${TVX_MINGW_PREFIX}-windres)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-target.cmake)
