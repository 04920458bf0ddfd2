# Every target of the project's own compiles with warnings as errors.
function(tovrak_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
