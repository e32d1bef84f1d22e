# Cross-compiles for 64-bit Windows with Clang, for the same target as the
# MinGW-w64 GCC build: Clang compiles, the MinGW-w64 headers and GCC's
# MinGW-w64 C++ library and runtime are linked with lld, resources are
# compiled by windres. The built programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TVX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET   ${TVX_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${TVX_MINGW_PREFIX})
set(CMAKE_RC_COMPILER  ${TVX_MINGW_PREFIX}-windres)

# Debian's Clang does not find the C++ library of the MinGW-w64 GCC by
# itself: name its headers and library folder. The POSIX-thread variant, as
# in the GCC build; its C++ library needs winpthread.
file(GLOB TVX_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${TVX_MINGW_PREFIX}/*-posix)
list(SORT TVX_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET TVX_MINGW_GCC_DIRS 0 TVX_MINGW_GCC_DIR)
set(CMAKE_CXX_FLAGS_INIT
  "-isystem ${TVX_MINGW_GCC_DIR}/include/c++ -isystem ${TVX_MINGW_GCC_DIR}/include/c++/${TVX_MINGW_PREFIX} -isystem ${TVX_MINGW_GCC_DIR}/include/c++/backward")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${TVX_MINGW_GCC_DIR}")
endforeach()
set(CMAKE_C_STANDARD_LIBRARIES "-lpthread" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "-lpthread" CACHE STRING "" FORCE)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-target.cmake)
