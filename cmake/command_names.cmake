# Writes the names of the back end's command table as a JSON array, for the web bindings' test.
# Usage: cmake -DTABLE=<command_table.cpp> -DOUT=<file.json> -P command_names.cmake
file(READ "${TABLE}" _src)
string(REGEX MATCHALL ">\\([ \t\r\n]*\"[A-Za-z0-9_]+\"[ \t\r\n]*\\)" _hits "${_src}")
set(_names "")
foreach(_hit IN LISTS _hits)
  string(REGEX REPLACE ".*\"([A-Za-z0-9_]+)\".*" "\\1" _name "${_hit}")
  list(APPEND _names "\"${_name}\"")
endforeach()
list(JOIN _names ",\n  " _body)
file(WRITE "${OUT}.tmp" "[\n  ${_body}\n]\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
