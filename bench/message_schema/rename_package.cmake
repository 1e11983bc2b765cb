# cmake -DFROM=<proto> -DTO=<proto> -P rename_package.cmake: a copy of a schema file in the package of the
# libprotobuf peer, so that its generated classes do not clash with ours.
file(READ ${FROM} text)
string(REPLACE "package message_schema;" "package schema_peer;" text "${text}")
file(WRITE ${TO} "${text}")
