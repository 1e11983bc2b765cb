# Writes OUT: a C++ source that holds every migration under DIR (one folder per migration, named
# <version>_<words>, with up.sql and down.sql) as string literals, in version order.
file(GLOB names RELATIVE ${DIR} ${DIR}/*)
list(SORT names)
set(body "")
set(count 0)
foreach(name IN LISTS names)
  if(NOT IS_DIRECTORY ${DIR}/${name})
    continue()
  endif()
  file(READ ${DIR}/${name}/up.sql up)
  file(READ ${DIR}/${name}/down.sql down)
  string(APPEND body "    {\"${name}\",\n     R\"migration(${up})migration\",\n     R\"migration(${down})migration\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time from the migrations folder; edit the .sql files instead.\n"
  "#include \"internal/migrations.h\"\n\n"
  "namespace orvalis::sqlite_storage_internal {\n\n"
  "namespace {\n"
  "const Migration kMigrations[${count}] = {\n${body}};\n"
  "}  // namespace\n\n"
  "std::span<const Migration> migrations() { return kMigrations; }\n\n"
  "}  // namespace orvalis::sqlite_storage_internal\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
