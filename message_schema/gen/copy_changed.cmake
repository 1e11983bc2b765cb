# cmake -DFROM=<dir> -DTO=<dir> -P copy_changed.cmake: copies every file under FROM to the same place under TO
# unless TO already holds identical bytes, so unchanged generated files keep their timestamps (the Ninja
# generator re-stats custom command outputs, so their dependents are not rebuilt).
file(GLOB_RECURSE generated RELATIVE ${FROM} ${FROM}/*)
foreach(rel IN LISTS generated)
  file(COPY_FILE ${FROM}/${rel} ${TO}/${rel} ONLY_IF_DIFFERENT)
endforeach()
