# Cross-building the Windows programs on Debian with MinGW-w64 (64-bit).
#
# The compiler is named with its -posix suffix on purpose: Debian's plain
# x86_64-w64-mingw32-g++ is the -win32 threading variant, whose C++ library has no
# std::thread, std::mutex or std::condition_variable. Everything is linked
# statically, so that the programs need nothing but the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVRAK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVRAK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVRAK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVRAK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOVRAK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Windows programs built here run under Wine: CTest starts each test through it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
