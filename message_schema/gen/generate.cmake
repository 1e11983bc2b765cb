# message_schema_generate(TARGET <lib> PROTO_DIR <dir> PROTOS a.proto b.proto ...)
# Runs protoc with our plugin over the listed files (all in PROTO_DIR) and builds the generated sources into
# a static library that links the engine. Generated files stay in the build folder.
find_program(MESSAGE_SCHEMA_PROTOC protoc REQUIRED)
set(MESSAGE_SCHEMA_PLUGIN ${CMAKE_CURRENT_LIST_DIR}/protoc-gen-msc)

function(message_schema_generate)
  cmake_parse_arguments(ARG "" "TARGET;PROTO_DIR" "PROTOS;INCLUDE_DIRS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_gen)
  set(sources)
  set(headers)
  set(inputs)
  set(includes -I${ARG_PROTO_DIR})
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    list(APPEND includes -I${dir})
  endforeach()
  if(EXISTS /usr/include/google/protobuf/descriptor.proto)
    list(APPEND includes -I/usr/include)
  endif()
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(base ${proto} NAME_WE)
    list(APPEND inputs ${ARG_PROTO_DIR}/${proto})
    if(NOT base STREQUAL "options")
      list(APPEND sources ${out}/${base}.schema.cpp)
      list(APPEND headers ${out}/message_schema/${base}.schema.h)
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${sources} ${headers}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${MESSAGE_SCHEMA_PROTOC} --plugin=protoc-gen-msc=${MESSAGE_SCHEMA_PLUGIN} --msc_out=${out} ${includes} ${inputs}
    DEPENDS ${inputs} ${MESSAGE_SCHEMA_PLUGIN}
    COMMENT "Generating schema codecs for ${ARG_TARGET}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${sources})
  target_include_directories(${ARG_TARGET} PUBLIC ${out})
  target_link_libraries(${ARG_TARGET} PUBLIC message_schema_runtime)
  # The tables take member offsets of structs that hold std::optional and std::string members.
  target_compile_options(${ARG_TARGET} PRIVATE ${VELMORA_WARNINGS} -Wno-invalid-offsetof)
endfunction()
