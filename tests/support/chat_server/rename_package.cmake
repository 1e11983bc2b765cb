# Copies a schema file with its package renamed, so that the libprotobuf classes of the stand-in never
# collide with the client's own generated types of the same names.
file(READ ${IN} text)
string(REPLACE "package message_schema;" "package velmora_test_pb;" text "${text}")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
