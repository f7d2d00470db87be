# cmake -DCXX=<compiler> -DINCLUDES=<generated file> -P check_layers.cmake
#
# The layers hold: with a library's own include path, the preprocessor finds
# the headers of that library and of those below it, and does not find the
# headers of a library above it or beside it. The found headers are the proof
# that the path was really given; the refused ones are what must stay so.
include(${INCLUDES})  # sets INC_<library> to each library's include path

# library     | headers it must find           | headers it must not find
set(CASES
  "qa_platform|platform/platform.hpp core/error.hpp|core/log.hpp core/text.hpp app/startup.hpp"
  "qa_core|core/records.hpp core/log.hpp platform/platform.hpp|server/http.hpp net/http_client.hpp app/app.hpp"
  "qa_net|net/http_client.hpp core/settings.hpp|server/http.hpp zernio/zernio.hpp app/app.hpp"
  "qa_server|server/json_io.hpp core/json.hpp|app/app.hpp net/http_client.hpp zernio/zernio.hpp"
  "qa_zernio|zernio/ads.hpp net/http_client.hpp|gemini/gemini.hpp server/http.hpp app/app.hpp"
  "qa_gemini|gemini/writer.hpp core/wilayas.hpp|zernio/zernio.hpp server/http.hpp app/app.hpp"
  "qa_advisor|advisor/review.hpp zernio/ads.hpp gemini/gemini.hpp|server/json_io.hpp update/update.hpp app/app.hpp"
  "qa_update|update/update.hpp core/records.hpp|server/json_io.hpp zernio/zernio.hpp app/app.hpp")

set(probe_dir ${CMAKE_CURRENT_BINARY_DIR}/layers-probe)
file(MAKE_DIRECTORY ${probe_dir})
set(failures "")

function(preprocess library header out_ok out_text)
  set(flags "")
  foreach(dir IN LISTS INC_${library})
    list(APPEND flags "-I${dir}")
  endforeach()
  string(MAKE_C_IDENTIFIER "${library}_${header}" name)
  file(WRITE ${probe_dir}/${name}.cpp "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++23 -E ${flags} ${probe_dir}/${name}.cpp
                  OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    set(${out_ok} TRUE PARENT_SCOPE)
  else()
    set(${out_ok} FALSE PARENT_SCOPE)
  endif()
  set(${out_text} "${err}" PARENT_SCOPE)
endfunction()

foreach(case IN LISTS CASES)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 library)
  list(GET parts 1 found)
  list(GET parts 2 refused)
  if(NOT DEFINED INC_${library})
    list(APPEND failures "${library}: no include path known")
    continue()
  endif()
  separate_arguments(found)
  separate_arguments(refused)
  foreach(header IN LISTS found)
    preprocess(${library} ${header} ok err)
    if(NOT ok)
      list(APPEND failures "${library} cannot include ${header}:\n${err}")
    endif()
  endforeach()
  foreach(header IN LISTS refused)
    preprocess(${library} ${header} ok err)
    if(ok)
      list(APPEND failures "${library} can include ${header}, a header of a layer it must not see")
    elseif(NOT err MATCHES "No such file or directory")
      list(APPEND failures "${library} including ${header} failed for another reason:\n${err}")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
