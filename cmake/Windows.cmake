# The Windows build: libraries found without pkg-config, the header-only
# libraries of the build machine made visible without the rest of its
# /usr/include (whose C headers are the build machine's, not Windows'), and
# every executable linked statically so only system DLLs are imported.

# Boost (Beast, Asio) and nlohmann/json are header-only: a folder of links to
# their headers stands in for the build machine's include folder.
set(QA_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine keeps Boost and nlohmann/json headers")
set(QA_WIN_SYSINC ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QA_WIN_SYSINC})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${QA_HOST_INCLUDE}/${dir})
    message(FATAL_ERROR "${QA_HOST_INCLUDE}/${dir} is missing (install the Debian packages in scripts/debian-packages.txt)")
  endif()
  file(CREATE_LINK ${QA_HOST_INCLUDE}/${dir} ${QA_WIN_SYSINC}/${dir} SYMBOLIC)
endforeach()

# The libraries link them by the names their Linux packages give them.
# GCC would name a header reached through these links by its real path
# (/usr/include/boost/…) when it is given the folder as an absolute path, and
# by the link's when given it relative, as ccache does: a file name in the
# objects (Boost's error locations) then differed with and without the cache.
# Kept as spelled, the prefix maps of CMakeLists.txt make it
# host-headers/boost/… either way.
add_compile_options(-fno-canonical-system-headers)

add_library(qa_host_headers INTERFACE)
target_include_directories(qa_host_headers SYSTEM INTERFACE ${QA_WIN_SYSINC})
add_library(Boost::headers ALIAS qa_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS qa_host_headers)

# Every file of the program sees the same Windows version and header options.
add_compile_definitions(
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
  WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
  BOOST_ALL_NO_LIB)

# Static C++ runtime and thread library: no DLL beside the executable.
add_link_options(-static -static-libgcc -static-libstdc++)
# The PE header's time stamp would be the time of the link; without it the
# same objects always link to the same bytes (the field stays 0).
add_link_options(-Wl,--no-insert-timestamp)
# Beast's and Asio's headers make object files with more sections than the
# default format allows.
add_compile_options(-Wa,-mbig-obj)
# GCC 12 for mingw-w64 reports false positives inside its own <chrono> and
# <string> once they are inlined; the Linux build keeps both warnings.
add_compile_options(-Wno-maybe-uninitialized -Wno-restrict)
