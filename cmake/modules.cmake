# tulvo_module(<name> SOURCES ... DEPS ... [TESTS ... TEST_DEPS ...] [TEST_LABELS ...])
# Builds the static library tulvo_<name> and, when TESTS are given, the test
# executable tulvo_<name>_test registered with ctest (label "unit" unless
# TEST_LABELS says otherwise).
# Sources named but not (yet) on disk are left out with a warning, so that a
# module being written by one developer never breaks configuring for others.
function(tulvo_existing out)
  set(found)
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE ${f})
      set(p ${f})
    else()
      set(p ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    if(EXISTS ${p} OR f MATCHES "^\\$<")
      list(APPEND found ${f})
    else()
      message(WARNING "tulvo: ${p} does not exist; left out")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tulvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  tulvo_existing(M_SOURCES ${M_SOURCES})
  tulvo_existing(M_TESTS ${M_TESTS})
  set(target tulvo_${name})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${TULVO_WARNINGS})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(M_TESTS)
    tulvo_test(${name} SOURCES ${M_TESTS} DEPS ${target} ${M_TEST_DEPS} LABELS ${M_TEST_LABELS})
  endif()
endfunction()

# tulvo_test(<name> SOURCES ... DEPS ... [LABELS ...]): a gtest executable
# tulvo_<name>_test whose cases ctest runs in parallel; nothing without
# GoogleTest (TULVO_TESTS), so code about a test target asks if(TARGET ...).
function(tulvo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  tulvo_existing(T_SOURCES ${T_SOURCES})
  if(NOT T_SOURCES OR NOT TULVO_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(target tulvo_${name}_test)
  add_executable(${target} ${T_SOURCES})
  target_compile_options(${target} PRIVATE ${TULVO_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# tulvo_proto_library(<target> PROTOS ... [GRPC] [DEPS ...] [PROTO_DIR <dir>] [TEST_ONLY]):
# compiles .proto files (paths relative to PROTO_DIR, proto/ by default) into a
# static library. Generated headers are included as "<package>/<file>.pb.h".
# Imports resolve against proto/third_party, proto/ and protoc's own
# well-known types. DEPS are the proto libraries whose schemas these import:
# they are linked, and a change to one of their .proto files (or to those of
# their own DEPS) regenerates this library. Every generated file is rewritten
# so that package `log` becomes the C++ namespace `log_` (the descriptor keeps
# `log`), and each file registers itself with the message runtime's registry
# when it is linked. TEST_ONLY libraries stay out of tulvo_proto_all, which
# links every schema and defines runtime::RegisterAllProtos().
function(tulvo_proto_library target)
  cmake_parse_arguments(P "GRPC;TEST_ONLY" "PROTO_DIR" "PROTOS;DEPS" ${ARGN})
  if(NOT P_PROTO_DIR)
    set(P_PROTO_DIR ${PROJECT_SOURCE_DIR}/proto)
  endif()
  set(srcs)
  set(own_protos)
  set(gen_dir ${PROJECT_BINARY_DIR}/proto_gen)
  file(MAKE_DIRECTORY ${gen_dir})
  set(paths --proto_path=${PROJECT_SOURCE_DIR}/proto/third_party --proto_path=${PROJECT_SOURCE_DIR}/proto)
  if(NOT P_PROTO_DIR STREQUAL "${PROJECT_SOURCE_DIR}/proto" AND NOT P_PROTO_DIR STREQUAL "${PROJECT_SOURCE_DIR}/proto/third_party")
    list(PREPEND paths --proto_path=${P_PROTO_DIR})
  endif()
  set(imported)
  foreach(dep IN LISTS P_DEPS)
    list(APPEND imported "$<GENEX_EVAL:$<TARGET_PROPERTY:${dep},TULVO_PROTO_FILES>>")
  endforeach()
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(dir ${proto} DIRECTORY)
    get_filename_component(stem ${proto} NAME_WE)
    set(base ${gen_dir}/${dir}/${stem})
    set(outs ${base}.pb.cc ${base}.pb.h)
    set(args ${paths} --cpp_out=${gen_dir})
    if(P_GRPC)
      list(APPEND outs ${base}.grpc.pb.cc ${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${gen_dir} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    string(MAKE_C_IDENTIFIER "${proto}" link_id)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ${args} ${P_PROTO_DIR}/${proto}
      COMMAND ${CMAKE_COMMAND} "-DFILES=${outs}" -DREGISTER=${proto} -DLINK_ID=${link_id}
              -P ${PROJECT_SOURCE_DIR}/cmake/proto_postprocess.cmake
      DEPENDS ${P_PROTO_DIR}/${proto} ${imported} protobuf::protoc ${PROJECT_SOURCE_DIR}/cmake/proto_postprocess.cmake
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${base}.pb.cc)
    if(P_GRPC)
      list(APPEND srcs ${base}.grpc.pb.cc)
    endif()
    list(APPEND own_protos ${P_PROTO_DIR}/${proto})
    if(NOT P_TEST_ONLY)
      set_property(GLOBAL APPEND PROPERTY TULVO_PROTO_ALL_IDS ${link_id})
    endif()
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${gen_dir})
  # The registration each file adds includes the runtime's header-only list.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP)
  endif()
  set_target_properties(${target} PROPERTIES TULVO_PROTO_FILES "${own_protos};${imported}")
  if(NOT P_TEST_ONLY)
    set_property(GLOBAL APPEND PROPERTY TULVO_PROTO_ALL_TARGETS ${target})
    get_property(deferred GLOBAL PROPERTY TULVO_PROTO_ALL_DEFERRED)
    if(NOT deferred)
      set_property(GLOBAL PROPERTY TULVO_PROTO_ALL_DEFERRED ON)
      cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tulvo_proto_all)
    endif()
  endif()
endfunction()

# tulvo_proto_all: every schema library, and RegisterAllProtos() touching
# each of their files so that static linking keeps them all. Made once every
# CMakeLists.txt has declared its proto libraries.
function(_tulvo_proto_all)
  get_property(targets GLOBAL PROPERTY TULVO_PROTO_ALL_TARGETS)
  get_property(ids GLOBAL PROPERTY TULVO_PROTO_ALL_IDS)
  set(decls "")
  set(calls "")
  foreach(id IN LISTS ids)
    string(APPEND decls "void Link_${id}();\n")
    string(APPEND calls "  internal::Link_${id}();\n")
  endforeach()
  set(out ${PROJECT_BINARY_DIR}/proto_gen/tulvo_proto_all.cpp)
  file(GENERATE OUTPUT ${out} CONTENT
"// Generated by cmake/modules.cmake: every schema linked into this program.
#include \"common/proto/runtime/registry.h\"

namespace tulvo::runtime {
namespace internal {
${decls}}  // namespace internal

void RegisterAllProtos() {
${calls}  internal::BuildRegistry();
}

}  // namespace tulvo::runtime
")
  add_library(tulvo_proto_all STATIC ${out})
  target_link_libraries(tulvo_proto_all PUBLIC tulvo_proto_runtime ${targets})
endfunction()
