# nlohmann's header ends with the `_json` and `_json_pointer` literal operators. Their bodies
# call the parser of the plain nlohmann::json (its lexer and both SAX builders), and GCC
# instantiates that at the end of every unit that includes the header: the precompiled header
# cannot hold the work, because GCC writes it before it instantiates anything. That is about
# half a second of every unit, for a type the code never uses (it works with the ordered one)
# through operators nothing calls. So the build reads a copy of the installed header without
# the literals, made here; the rest of the library is read from where it is installed. If the
# header's text is not the one expected, the installed header is read as it is.
function(tallowby_json_header)
  get_target_property(_inc nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  find_file(_hpp nlohmann/json.hpp HINTS ${_inc} NO_CACHE)
  if(NOT _hpp)
    return()
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_hpp})
  file(READ ${_hpp} _text)
  set(_begin "inline namespace literals\n{\ninline namespace json_literals\n{\n")
  set(_end "}  // namespace json_literals\n}  // namespace literals\n")
  set(_global [=[
#if JSON_USE_GLOBAL_UDLS
    using nlohmann::literals::json_literals::operator "" _json; // NOLINT(misc-unused-using-decls,google-global-names-in-headers)
    using nlohmann::literals::json_literals::operator "" _json_pointer; //NOLINT(misc-unused-using-decls,google-global-names-in-headers)
#endif
]=])
  string(FIND "${_text}" "${_begin}" _b)
  string(FIND "${_text}" "${_end}" _e)
  string(FIND "${_text}" "${_global}" _g)
  if(_b LESS 0 OR _e LESS _b OR _g LESS _e)
    message(STATUS "nlohmann/json.hpp: unexpected text, read as installed")
    return()
  endif()
  string(LENGTH "${_end}" _end_len)
  string(LENGTH "${_global}" _global_len)
  math(EXPR _after_end "${_e} + ${_end_len}")
  math(EXPR _between "${_g} - ${_after_end}")
  math(EXPR _after_global "${_g} + ${_global_len}")
  string(SUBSTRING "${_text}" 0 ${_b} _head)
  string(SUBSTRING "${_text}" ${_after_end} ${_between} _middle)
  string(SUBSTRING "${_text}" ${_after_global} -1 _tail)
  set(_dir ${PROJECT_BINARY_DIR}/include_overrides)
  file(MAKE_DIRECTORY ${_dir}/nlohmann)
  file(WRITE ${_dir}/json.hpp.new
       "// Made by the build from ${_hpp}, without its literal operators.\n"
       "${_head}${_middle}${_tail}")
  file(COPY_FILE ${_dir}/json.hpp.new ${_dir}/nlohmann/json.hpp ONLY_IF_DIFFERENT)
  file(REMOVE ${_dir}/json.hpp.new)
  include_directories(BEFORE SYSTEM ${_dir})
endfunction()
