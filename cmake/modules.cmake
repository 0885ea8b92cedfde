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

# tulvo_proto_library(<target> PROTOS ... [GRPC] [DEPS ...]): compiles .proto
# files (paths relative to proto/) into a static library. Generated headers are
# included as "<package>/<file>.pb.h".
function(tulvo_proto_library target)
  cmake_parse_arguments(P "GRPC" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  set(gen_dir ${PROJECT_BINARY_DIR}/proto_gen)
  file(MAKE_DIRECTORY ${gen_dir})
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(dir ${proto} DIRECTORY)
    get_filename_component(stem ${proto} NAME_WE)
    set(base ${gen_dir}/${dir}/${stem})
    set(outs ${base}.pb.cc ${base}.pb.h)
    set(args --proto_path=${PROJECT_SOURCE_DIR}/proto --cpp_out=${gen_dir})
    if(P_GRPC)
      list(APPEND outs ${base}.grpc.pb.cc ${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${gen_dir} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ${args} ${PROJECT_SOURCE_DIR}/proto/${proto}
      DEPENDS ${PROJECT_SOURCE_DIR}/proto/${proto} protobuf::protoc
      COMMENT "protoc ${proto}")
    list(APPEND srcs ${base}.pb.cc)
    if(P_GRPC)
      list(APPEND srcs ${base}.grpc.pb.cc)
    endif()
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${gen_dir})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP)
  endif()
endfunction()
