# What both toolchain files share: the MinGW-w64 target's libraries and
# headers as the only root that libraries and headers are looked for in, and
# Wine as the emulator that runs the built programs (tests included).
set(CMAKE_FIND_ROOT_PATH /usr/${TVX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

if(EXISTS /usr/lib/wine/wine64)
  set(TVX_WINE /usr/lib/wine/wine64)
else()
  find_program(TVX_WINE NAMES wine64 wine REQUIRED)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${TVX_WINE})
