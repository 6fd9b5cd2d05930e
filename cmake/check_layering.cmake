# Run at build time (cmake -P) before earshot_dsp is compiled: the signal
# processing in dsp/ sits below the model container in model/, so a dsp/
# source may include from model/ only the arena and byte reader
# (model/arena.h). Anything else would let the two modules depend on each
# other again; the build stops and names the line.
#   -DSOURCE_DIR=<top of the source tree>
file(GLOB sources "${SOURCE_DIR}/dsp/*.h" "${SOURCE_DIR}/dsp/*.cpp")
set(offending "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]model/")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "[\"<]model/arena\\.h[\">]")
      file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
      string(APPEND offending "\n  ${name}: ${line}")
    endif()
  endforeach()
endforeach()
if(offending)
  message(FATAL_ERROR "dsp/ may include only model/arena.h from model/:${offending}")
endif()
