# tulvo_embed_files(<target> NAMESPACE <ns> FUNCTION <fn> BASE <dir> FILES <f>...)
# Compiles the files (paths relative to BASE, which become their names in the
# box) into the static library <target>. It defines
#   const tulvo::box::Box& <ns>::<fn>();
# The generated source is rebuilt whenever one of the files changes.
include_guard(GLOBAL)

function(tulvo_embed_files target)
  cmake_parse_arguments(E "" "NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  if(NOT E_FUNCTION OR NOT E_BASE)
    message(FATAL_ERROR "tulvo_embed_files(${target}): FUNCTION and BASE are required")
  endif()
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_gen.cmake)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(deps)
  foreach(f IN LISTS E_FILES)
    list(APPEND deps ${E_BASE}/${f})
  endforeach()
  # Lists cannot cross -D as they are; "|" never appears in our file names.
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DBASE=${E_BASE}" "-DFILES=${files_arg}"
            "-DNAMESPACE=${E_NAMESPACE}" "-DFUNCTION=${E_FUNCTION}" "-DBOX_NAME=${target}"
            -P ${script}
    DEPENDS ${deps} ${script}
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC tulvo_box)
endfunction()
