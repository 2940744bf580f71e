# Run by CPack on the staged package tree, before it is packed
# (CPACK_PRE_BUILD_SCRIPTS): each program in usr/bin is stripped, and its debug
# information moves to usr/lib/debug/.build-id/<2 hex digits>/<38 hex>.debug.
# That is where GDB, addr2line and the panic report's resolver (libbacktrace,
# built into the server) look for a stripped program's debug information, by
# the build ID the linker wrote into the program; a report from the installed
# server still names the source file and line of each frame.
foreach(tool OBJCOPY STRIP READELF)
  if(NOT CPACK_TILEPROXY_${tool})
    message(FATAL_ERROR "split-debug: no ${tool} tool (binutils) was found when the build was configured")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "split-debug: ${ARGN} failed: ${err}")
  endif()
endfunction()

set(stage ${CPACK_TEMPORARY_DIRECTORY})
foreach(name IN LISTS CPACK_TILEPROXY_PROGRAMS)
  set(program ${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/${name})
  execute_process(COMMAND ${CPACK_TILEPROXY_READELF} --notes ${program} OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "split-debug: ${program} has no build ID, so its debug file could not be found")
  endif()
  set(dir ${stage}/usr/lib/debug/.build-id/${CMAKE_MATCH_1})
  set(debug ${dir}/${CMAKE_MATCH_2}.debug)
  file(MAKE_DIRECTORY ${dir})
  # As Debian's own packages do: the symbol table and the DWARF sections,
  # compressed (libbacktrace and GDB read them so), in the debug file; the
  # program keeps its dynamic symbols, and a link to the debug file by name.
  run(${CPACK_TILEPROXY_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib ${program} ${debug})
  run(${CPACK_TILEPROXY_STRIP} --strip-all --remove-section=.comment ${program})
  run(${CPACK_TILEPROXY_OBJCOPY} --add-gnu-debuglink=${debug} ${program})
  file(CHMOD ${debug} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
