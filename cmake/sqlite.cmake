# SQLite 3.46 from the amalgamation that scripts/bootstrap.sh builds from Debian's next-release
# source package. Compiled once as a static C library; only database/*.cpp include its header.
set(_sqlite_cache "$ENV{TALLOWBY_CACHE_DIR}")
if(NOT _sqlite_cache)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_sqlite_cache "$ENV{XDG_CACHE_HOME}/tallowby-build")
  else()
    set(_sqlite_cache "$ENV{HOME}/.cache/tallowby-build")
  endif()
endif()
set(TALLOWBY_SQLITE_DIR "${_sqlite_cache}/sqlite-3.46.1" CACHE PATH "Folder holding sqlite3.c and sqlite3.h")
if(NOT EXISTS "${TALLOWBY_SQLITE_DIR}/sqlite3.c" OR NOT EXISTS "${TALLOWBY_SQLITE_DIR}/sqlite3.h")
  message(FATAL_ERROR "SQLite 3.46 sources not found in ${TALLOWBY_SQLITE_DIR}. "
                      "Run scripts/bootstrap.sh, which fetches and prepares them.")
endif()

add_library(tallowby_sqlite STATIC "${TALLOWBY_SQLITE_DIR}/sqlite3.c")
target_include_directories(tallowby_sqlite SYSTEM PUBLIC "${TALLOWBY_SQLITE_DIR}")
target_compile_definitions(tallowby_sqlite PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS5
  SQLITE_DQS=0
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_USE_URI=1)
# The library is built optimised whatever the build type, without our warning flags, and
# without debug information (nobody steps through it; that saves a third of its compile time).
target_compile_options(tallowby_sqlite PRIVATE -O2 -g0 -w)
set_target_properties(tallowby_sqlite PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_link_libraries(tallowby_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
