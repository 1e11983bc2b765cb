# message_schema_generate(TARGET <lib> PROTO_DIR <dir> PROTOS a.proto b.proto ...)
# Runs protoc with our plugin over the listed files (all in PROTO_DIR) and builds the generated sources into
# a static library that links the engine. Generated files stay in the build folder.
find_program(MESSAGE_SCHEMA_PROTOC protoc REQUIRED)
set(MESSAGE_SCHEMA_PLUGIN ${CMAKE_CURRENT_LIST_DIR}/protoc-gen-msc)
set(MESSAGE_SCHEMA_COPY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/copy_changed.cmake)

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
    if(base STREQUAL "options")
      continue()
    endif()
    # A file whose types name their headers gives one header per name (see options.proto).
    file(STRINGS ${ARG_PROTO_DIR}/${proto} named REGEX "option \\((enum_)?header\\) = \"[a-z0-9_]+\";")
    set(units)
    foreach(line IN LISTS named)
      string(REGEX REPLACE ".*= \"([a-z0-9_]+)\";.*" "\\1" unit "${line}")
      list(APPEND units ${unit})
    endforeach()
    if(NOT units)
      set(units ${base})
    endif()
    list(REMOVE_DUPLICATES units)
    foreach(unit IN LISTS units)
      list(APPEND sources ${out}/${unit}.schema.cpp)
      list(APPEND headers ${out}/message_schema/${unit}.schema.h)
    endforeach()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})
  # Generated into a scratch folder and copied only where the content changed, so that editing one .proto file
  # recompiles only the code that includes that file's header.
  set(scratch ${out}.new)
  add_custom_command(
    OUTPUT ${sources} ${headers}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${scratch}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${scratch} ${out}/message_schema
    COMMAND ${MESSAGE_SCHEMA_PROTOC} --plugin=protoc-gen-msc=${MESSAGE_SCHEMA_PLUGIN} --msc_out=${scratch} ${includes} ${inputs}
    COMMAND ${CMAKE_COMMAND} -DFROM=${scratch} -DTO=${out} -P ${MESSAGE_SCHEMA_COPY_SCRIPT}
    DEPENDS ${inputs} ${MESSAGE_SCHEMA_PLUGIN} ${MESSAGE_SCHEMA_COPY_SCRIPT}
    COMMENT "Generating schema codecs for ${ARG_TARGET}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${sources})
  # Each generated source defines the same file-level tables (kAllMessages): they build one by one.
  set_target_properties(${ARG_TARGET} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${ARG_TARGET} PUBLIC ${out})
  target_link_libraries(${ARG_TARGET} PUBLIC message_schema_runtime)
  # The tables take member offsets of structs that hold std::optional and std::string members.
  target_compile_options(${ARG_TARGET} PRIVATE ${VELMORA_WARNINGS} -Wno-invalid-offsetof)
endfunction()
