# Builds the page and its fonts into the program. The fonts come from the npm
# registry at build time and are never committed.
set(QA_FONT_NAMES
  plex-arabic-400 plex-arabic-600 plex-arabic-700
  plex-latin-400 plex-latin-600 plex-latin-700)
set(QA_FONT_DIR ${CMAKE_BINARY_DIR}/fonts)
set(QA_FONT_FILES "")
foreach(name IN LISTS QA_FONT_NAMES)
  list(APPEND QA_FONT_FILES ${QA_FONT_DIR}/${name}.woff2)
endforeach()

add_custom_command(
  OUTPUT ${QA_FONT_FILES}
  COMMAND ${CMAKE_COMMAND} -DPACKAGE=${QA_FONT_PACKAGE} -DOUT=${QA_FONT_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/fetch_fonts.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/fetch_fonts.cmake
  COMMENT "Fetching the page's fonts from npm (${QA_FONT_PACKAGE})"
  VERBATIM)

file(GLOB_RECURSE QA_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
# In a fixed order (byte order of the names), so the generated source, and the
# program, is the same in every folder and on every file system.
list(SORT QA_UI_FILES)
# Each entry is "<site path>=<file>"; the generator turns them into arrays.
set(QA_EMBED_ENTRIES "")
foreach(file IN LISTS QA_UI_FILES)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/ui ${file})
  list(APPEND QA_EMBED_ENTRIES "/${rel}=${file}")
endforeach()
foreach(name IN LISTS QA_FONT_NAMES)
  list(APPEND QA_EMBED_ENTRIES "/fonts/${name}.woff2=${QA_FONT_DIR}/${name}.woff2")
endforeach()

set(QA_EMBED_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
string(REPLACE ";" "|" QA_EMBED_ARG "${QA_EMBED_ENTRIES}")
add_custom_command(
  OUTPUT ${QA_EMBED_SOURCE}
  COMMAND ${CMAKE_COMMAND} "-DENTRIES=${QA_EMBED_ARG}" -DOUT=${QA_EMBED_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${QA_UI_FILES} ${QA_FONT_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the page"
  VERBATIM)
