# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Boost is header-only here. Expose just /usr/include/boost through a directory of
# its own, so that none of the host's other headers are seen by the cross compiler.
set(_boost_shim ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${_boost_shim}/boost)
  file(MAKE_DIRECTORY ${_boost_shim})
  file(CREATE_LINK /usr/include/boost ${_boost_shim}/boost SYMBOLIC)
endif()
set(BOOST_INCLUDE_DIR ${_boost_shim} CACHE PATH "Boost headers" FORCE)
set(TOVRAK_TESTS OFF CACHE BOOL "" FORCE)
