# Cross-building the Windows program with Debian's mingw-w64 (the "posix"
# thread model, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine when ctest runs them.
find_program(QA_WINE NAMES wine64 wine)
if(QA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QA_WINE})
endif()
