# What the Windows build, cross-built with MinGW-w64 (cmake/mingw-w64-x86_64.cmake) and
# tested under Wine, needs before its parts: CLI11's header alone, the resource
# compiler, GoogleTest built from its sources.

# CLI11 is header-only; Debian's CMake package of it puts /usr/include on the include
# path, where the host's C library headers would shadow MinGW's. Only its own folder
# is copied into the build.
set(TOVRAK_CLI11_SOURCE /usr/include/CLI)
set(TOVRAK_CLI11_INCLUDE ${CMAKE_BINARY_DIR}/cli11-include)
if(EXISTS ${TOVRAK_CLI11_SOURCE}/CLI.hpp)
  file(COPY ${TOVRAK_CLI11_SOURCE} DESTINATION ${TOVRAK_CLI11_INCLUDE})
  add_library(tovrak_cli11 INTERFACE)
  target_include_directories(tovrak_cli11 SYSTEM INTERFACE ${TOVRAK_CLI11_INCLUDE})
endif()

enable_language(RC)

if(TOVRAK_BUILD_TESTS)
  # GoogleTest from Debian's sources (googletest package), built with this compiler.
  set(TOVRAK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TOVRAK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  include(GoogleTest)
endif()
