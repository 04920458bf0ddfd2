# The Windows programs and their tests, cross-built with MinGW-w64
# (cmake/mingw-w64-x86_64.cmake) and run under Wine.

# CLI11 is header-only; Debian's CMake package of it puts /usr/include on the include
# path, where the host's C library headers would shadow MinGW's. Only its own folder
# is copied into the build.
set(TOVRAK_CLI11_SOURCE /usr/include/CLI)
set(TOVRAK_CLI11_INCLUDE ${CMAKE_BINARY_DIR}/cli11-include)
if(NOT EXISTS ${TOVRAK_CLI11_SOURCE}/CLI.hpp)
  message(FATAL_ERROR "CLI11 not found in ${TOVRAK_CLI11_SOURCE} (Debian package libcli11-dev)")
endif()
file(COPY ${TOVRAK_CLI11_SOURCE} DESTINATION ${TOVRAK_CLI11_INCLUDE})
add_library(tovrak_cli11 INTERFACE)
target_include_directories(tovrak_cli11 SYSTEM INTERFACE ${TOVRAK_CLI11_INCLUDE})

enable_language(RC)
# The manifest of tovraktool.exe, with the version, beside tovrak_version.h, where the
# resource compiler finds both.
configure_file(${PROJECT_SOURCE_DIR}/res/tovraktool.exe.manifest.in
  ${PROJECT_BINARY_DIR}/generated/tovraktool.exe.manifest @ONLY)

add_subdirectory(cli)
# Both programs stand in the build folder itself, as they are shipped.
set_target_properties(tovraktool-cli PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

add_subdirectory(window/win32)

# build-windows/package/: the installer (NSIS) and a zip of the two programs.
find_program(TOVRAK_MAKENSIS makensis)
find_program(TOVRAK_ZIP zip)
if(TOVRAK_MAKENSIS AND TOVRAK_ZIP)
  set(TOVRAK_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
  set(TOVRAK_INSTALLER ${TOVRAK_PACKAGE_DIR}/tovraktool-${PROJECT_VERSION}-setup.exe)
  set(TOVRAK_ZIP_FILE ${TOVRAK_PACKAGE_DIR}/tovraktool-${PROJECT_VERSION}-windows-x64.zip)
  add_custom_command(OUTPUT ${TOVRAK_INSTALLER} ${TOVRAK_ZIP_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVRAK_PACKAGE_DIR}
    COMMAND ${TOVRAK_MAKENSIS} -V2 -DBINDIR=$<TARGET_FILE_DIR:tovraktool>
            -DOUTFILE=${TOVRAK_INSTALLER} -DICON=${PROJECT_SOURCE_DIR}/res/tovraktool.ico
            -DVERSION=${PROJECT_VERSION}
            ${PROJECT_SOURCE_DIR}/packaging/windows/tovraktool.nsi
    COMMAND ${CMAKE_COMMAND} -E rm -f ${TOVRAK_ZIP_FILE}
    COMMAND ${TOVRAK_ZIP} -q -j ${TOVRAK_ZIP_FILE} $<TARGET_FILE:tovraktool> $<TARGET_FILE:tovraktool-cli>
    DEPENDS tovraktool tovraktool-cli ${PROJECT_SOURCE_DIR}/packaging/windows/tovraktool.nsi
    COMMENT "Packing the installer and the zip into ${TOVRAK_PACKAGE_DIR}"
    VERBATIM)
  add_custom_target(package_windows ALL DEPENDS ${TOVRAK_INSTALLER} ${TOVRAK_ZIP_FILE})
endif()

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
  enable_testing()
  include(GoogleTest)
  add_subdirectory(tests/win32)
endif()
