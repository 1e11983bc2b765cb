# Helpers shared by every folder of the tree.

set(VELMORA_WARNINGS -Wall -Wextra -Werror)
# clang 19 with libstdc++ 12 flags the library's own use of get_temporary_buffer (inside std::stable_sort) as
# deprecated; it stays a warning there so the fuzz build does not stop on the standard library. g++ still
# stops on deprecations in our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND VELMORA_WARNINGS -Wno-error=deprecated-declarations)
endif()

# g++ 12 pairs the frames of some coroutines (Asio's awaitable frames among them) with the wrong operator
# delete and warns where nothing is mismatched; later releases do not. The one setting for the whole tree.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()

# At -O3 the same compiler reads std::string and std::vector copies as overlapping or out-of-bounds memcpy,
# memmove and memcmp calls of 2^63 bytes where there are none (-Wrestrict, -Wstringop-overflow,
# -Wstringop-overread); the sanitized and fuzz builds do not optimise that far and keep the warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(
      "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release>>:-Wno-restrict;-Wno-stringop-overflow;-Wno-stringop-overread>")
endif()

# In a unity batch every source but the batch's own file counts as a header to g++, which then flags the
# file-local types of each source as if a header used them.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' per-check records are pointer tables: a position-dependent test program carries no
  # relocation for each of them, which makes it a quarter smaller and faster to link.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# mold links the large sanitized test programs several times faster than the default linker; without it
# (or with VELMORA_LINKER=default) the compiler's own linker is used.
set(VELMORA_LINKER "mold" CACHE STRING "Linker the compiler is asked for: mold, or default")
if(VELMORA_LINKER STREQUAL "mold")
  find_program(VELMORA_MOLD mold)
  if(VELMORA_MOLD)
    add_link_options(-fuse-ld=mold)
    # Debug sections are most of a test program's size; compressed, a build tree takes far less disk.
    add_link_options(-Wl,--compress-debug-sections=zlib)
  endif()
endif()

# Fuzz builds instrument every library for coverage, not only the fuzz entry points.
if(VELMORA_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The logging facade and the UTF-8 check are used by every layer, so restricted builds always carry them.
if(NOT VELMORA_ONLY STREQUAL "")
  list(APPEND VELMORA_ONLY platform/log platform/utf8)
endif()

# Sets <out> to TRUE when the folder <rel> (relative to the source root) is part of this build.
function(velmora_wanted rel out)
  set(wanted FALSE)
  if(VELMORA_ONLY STREQUAL "")
    set(wanted TRUE)
  else()
    foreach(only IN LISTS VELMORA_ONLY)
      string(FIND "${only}/" "${rel}/" a)
      string(FIND "${rel}/" "${only}/" b)
      if(a EQUAL 0 OR b EQUAL 0)
        set(wanted TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# Adds every immediate sub-folder that has a CMakeLists.txt, honouring VELMORA_ONLY.
function(velmora_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(child IN LISTS children)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      continue()
    endif()
    if(child STREQUAL "third_party" OR child MATCHES "^build")
      continue()
    endif()
    if(here STREQUAL "")
      set(rel ${child})
    else()
      set(rel ${here}/${child})
    endif()
    velmora_wanted(${rel} wanted)
    if(wanted)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# velmora_library(NAME <target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INTERFACE])
# Public headers live in include/, the rest in src/ and internal/.
function(velmora_library)
  cmake_parse_arguments(ARG "INTERFACE" "NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  target_compile_options(${ARG_NAME} PRIVATE ${VELMORA_WARNINGS})
endfunction()

# velmora_test(NAME <exe> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENVIRONMENT VAR=value ...] [WRAPPER cmd])
# One GoogleTest executable; each test case is a CTest test. WRAPPER runs the discovery and every case
# through a command (for example a private session bus with a keyring).
function(velmora_test)
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;WRAPPER" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} velmora_test_main)
  target_compile_options(${ARG_NAME} PRIVATE ${VELMORA_WARNINGS})
  if(ARG_WRAPPER)
    set_target_properties(${ARG_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_WRAPPER}")
  endif()
  # An empty LABELS value would vanish from the list and take the next name as its value. The discovery
  # script splits list values, so ENVIRONMENT carries one variable here.
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${properties})
endfunction()

# Every libFuzzer binary, and only what they link: the test command builds this to keep them compiling.
if(VELMORA_BUILD_FUZZ AND NOT TARGET velmora_fuzzers)
  add_custom_target(velmora_fuzzers)
endif()

# velmora_fuzzer(NAME <name> SOURCES ... [LIBS ...] CORPUS <dir>)
# With clang and VELMORA_BUILD_FUZZ: a libFuzzer binary. Always (in test builds): a replay test that feeds
# every file of the corpus folder to LLVMFuzzerTestOneInput.
function(velmora_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(VELMORA_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${ARG_NAME}_fuzz ${ARG_SOURCES})
    target_compile_options(${ARG_NAME}_fuzz PRIVATE -fsanitize=fuzzer ${VELMORA_WARNINGS})
    target_link_options(${ARG_NAME}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${ARG_NAME}_fuzz PRIVATE ${ARG_LIBS})
    add_dependencies(velmora_fuzzers ${ARG_NAME}_fuzz)
  endif()
  if(VELMORA_BUILD_TESTS)
    add_executable(${ARG_NAME}_replay ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME}_replay PRIVATE ${ARG_LIBS} velmora_fuzz_replay_main)
    target_compile_options(${ARG_NAME}_replay PRIVATE ${VELMORA_WARNINGS})
    add_test(NAME ${ARG_NAME}.corpus_replay COMMAND ${ARG_NAME}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
    set_tests_properties(${ARG_NAME}.corpus_replay PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()

# velmora_bench(NAME <exe> SOURCES ... [LIBS ...]): Google Benchmark program, release preset only.
function(velmora_bench)
  if(NOT VELMORA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_compile_options(${ARG_NAME} PRIVATE ${VELMORA_WARNINGS})
endfunction()

# Takes the sources listed in cmake/unity-solo.txt out of the unity batches of every target that builds them.
# Called once at the end of the top-level CMakeLists, when every target exists.
function(velmora_apply_unity_solo)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/unity-solo.txt)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/unity-solo.txt lines REGEX "^[^#]")
  set(solo "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "")
      list(APPEND solo ${PROJECT_SOURCE_DIR}/${line})
    endif()
  endforeach()
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE absolute)
        if(absolute IN_LIST solo)
          set_source_files_properties(${absolute} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()

# The command that runs a test inside a private session bus with an unlocked Secret Service.
set(VELMORA_WITH_KEYRING ${PROJECT_SOURCE_DIR}/tests/support/with-keyring.sh)
# The command that runs a test inside a private session bus with at-spi2-core's accessibility bus.
set(VELMORA_WITH_ATSPI ${PROJECT_SOURCE_DIR}/tests/support/with-atspi.sh)
