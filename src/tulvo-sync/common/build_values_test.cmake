# The build values' stamp follows the source revision only (script mode):
# rerunning build_values.cmake on the same revision keeps the file as it was,
# whatever the time says; a new revision takes a new stamp.
#   -DSCRIPT=<build_values.cmake> -DIN=<template> -DWORK=<scratch folder>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(git ${WORK}/git)
set(out ${WORK}/build_values.cpp)

function(values revision epoch)
  # A stand-in for git that names the revision.
  file(WRITE ${git} "#!/bin/sh\necho ${revision}\n")
  file(CHMOD ${git} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
            ${CMAKE_COMMAND} -DGIT=${git} -DSOURCE_DIR=${WORK} -DIN=${IN} -DOUT=${out} -DPROJECT_VERSION=1.2.3 -P ${SCRIPT}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "build_values.cmake failed: ${rc}")
  endif()
endfunction()

function(expect what want)
  file(STRINGS ${out} line REGEX "^const std::string ${what} = ")
  if(NOT line MATCHES "^const std::string ${what} = \"${want}\"")
    message(FATAL_ERROR "${what}: got ${line}, want \"${want}\"")
  endif()
endfunction()

set(rev1 1111111111111111111111111111111111111111)
set(rev2 2222222222222222222222222222222222222222)
values(${rev1} 1000000000)
expect(BuildRevision ${rev1})
expect(BuildStamp 2001-09-09T01:46:40)
expect(Version 1.2.3)
file(TIMESTAMP ${out} first "%s")
# Later, the same revision: the file is not rewritten.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
values(${rev1} 1500000000)
expect(BuildStamp 2001-09-09T01:46:40)
file(TIMESTAMP ${out} second "%s")
if(NOT first STREQUAL second)
  message(FATAL_ERROR "the file was rewritten for the same revision")
endif()
# A new revision: a new stamp.
values(${rev2} 1500000000)
expect(BuildRevision ${rev2})
expect(BuildStamp 2017-07-14T02:40:00)
file(REMOVE_RECURSE ${WORK})
