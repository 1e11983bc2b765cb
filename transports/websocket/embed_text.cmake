# cmake -DINPUT=<text file> -DOUTPUT=<.cpp> -DSYMBOL=<name> -P embed_text.cmake
# Writes a source file that defines `const char SYMBOL[]` (the file's text, NUL-terminated) and
# `const std::size_t SYMBOL_size` in orvalis::transport_internal.
file(READ "${INPUT}" text)
string(FIND "${text}" ")EMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
string(LENGTH "${text}" size)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}. Do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace orvalis::transport_internal {\n\n"
  "extern const char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}_size;\n"
  "const char ${SYMBOL}[] = R\"EMBED(${text})EMBED\";\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n\n"
  "}  // namespace orvalis::transport_internal\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
