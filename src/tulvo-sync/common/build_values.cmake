# Writes the build values' source (script mode; run when CMake configures and
# again at every build). The revision is the checkout's; the stamp is the
# time this build folder first built that revision, kept for as long as the
# revision stays, so that rebuilds and reconfigures leave the file, and what
# links it, untouched. string(TIMESTAMP) honours SOURCE_DATE_EPOCH.
#   -DGIT=<git or empty> -DSOURCE_DIR=<checkout> -DIN=<template> -DOUT=<source>
#   -DPROJECT_VERSION=<version>
set(TULVO_BUILD_REVISION "")
if(GIT)
  execute_process(
    COMMAND ${GIT} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE TULVO_BUILD_REVISION
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(TULVO_BUILD_REVISION "")
  endif()
endif()

set(TULVO_BUILD_STAMP "")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} previous REGEX "^const std::string Build(Revision|Stamp) = ")
  set(previous_revision "")
  set(previous_stamp "")
  foreach(line IN LISTS previous)
    if(line MATCHES "BuildRevision = \"([0-9a-f]*)\";")
      set(previous_revision "${CMAKE_MATCH_1}")
    elseif(line MATCHES "BuildStamp = \"([0-9T:-]*)\";")
      set(previous_stamp "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(previous_revision STREQUAL TULVO_BUILD_REVISION)
    set(TULVO_BUILD_STAMP "${previous_stamp}")
  endif()
endif()
if(TULVO_BUILD_STAMP STREQUAL "")
  string(TIMESTAMP TULVO_BUILD_STAMP "%Y-%m-%dT%H:%M:%S" UTC)
endif()
# Rewritten only when the text changes.
configure_file(${IN} ${OUT} @ONLY)
