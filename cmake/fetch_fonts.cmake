# cmake -DPACKAGE=<npm package@version> -DOUT=<folder> -P fetch_fonts.cmake
# Downloads the font package with npm and keeps the six files the page uses
# under short names.
file(MAKE_DIRECTORY ${OUT}/npm)
file(GLOB tarballs ${OUT}/npm/*.tgz)
if(NOT tarballs)
  execute_process(COMMAND npm pack ${PACKAGE} --silent --pack-destination ${OUT}/npm
                  WORKING_DIRECTORY ${OUT}/npm RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm pack ${PACKAGE} failed (${rc}); is npm installed and the registry reachable?")
  endif()
  file(GLOB tarballs ${OUT}/npm/*.tgz)
endif()
list(GET tarballs 0 tarball)
file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${OUT}/npm/extract)
foreach(subset arabic latin)
  foreach(weight 400 600 700)
    set(src ${OUT}/npm/extract/package/files/ibm-plex-sans-arabic-${subset}-${weight}-normal.woff2)
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "${PACKAGE} has no ${subset} ${weight} woff2 file")
    endif()
    file(COPY_FILE ${src} ${OUT}/plex-${subset}-${weight}.woff2 ONLY_IF_DIFFERENT)
  endforeach()
endforeach()
