# What the Windows build, cross-built with MinGW-w64 (cmake/mingw-w64-x86_64.cmake) and
# tested under Wine, needs before its parts: the header-only libraries, the resource
# compiler, GoogleTest built from its sources.

# CLI11 and nlohmann-json are header-only; Debian's CMake packages of them put
# /usr/include on the include path, where the host's C library headers would shadow
# MinGW's. Only each library's own folder is copied into the build.
function(tovrak_header_folder target folder header)
  set(include ${CMAKE_BINARY_DIR}/${target}-include)
  if(NOT EXISTS ${folder}/${header})
    message(FATAL_ERROR "${header} not found in ${folder} (Debian packages libcli11-dev, nlohmann-json3-dev)")
  endif()
  file(COPY ${folder} DESTINATION ${include})
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${include})
endfunction()
tovrak_header_folder(tovrak_cli11 /usr/include/CLI CLI.hpp)
tovrak_header_folder(tovrak_nlohmann_json /usr/include/nlohmann json.hpp)

enable_language(RC)
# The manifests of both programs, with the version, beside tovrak_version.h, where the
# resource compiler finds them.
foreach(program tovraktool tovraktool-cli)
  configure_file(${PROJECT_SOURCE_DIR}/res/${program}.exe.manifest.in
    ${PROJECT_BINARY_DIR}/generated/${program}.exe.manifest @ONLY)
endforeach()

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
