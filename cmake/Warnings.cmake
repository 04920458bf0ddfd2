# The warnings of the project's own targets. They are errors where the project's test
# command builds (TOVRAK_WARNINGS_AS_ERRORS=ON); a user's or a packager's build, with
# whatever compiler and flags it has, only shows them.
option(TOVRAK_WARNINGS_AS_ERRORS "Treat compiler warnings of the project's targets as errors" OFF)

function(tovrak_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # GCC 12 reports overlapping copies inside libstdc++'s std::string concatenation when
  # it inlines them at -O2/-O3 (a string literal + std::string); they cannot overlap.
  # Later releases no longer do; the project's code has no restrict pointers of its own.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(TOVRAK_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
