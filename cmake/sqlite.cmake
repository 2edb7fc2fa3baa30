# SQLite amalgamation fetched by scripts/fetch-sqlite.
set(TEVRA_SQLITE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/.deps/sqlite3)
if(NOT EXISTS ${TEVRA_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLite amalgamation missing: run scripts/fetch-sqlite (make does it)")
endif()
add_library(tevra_sqlite3 STATIC ${TEVRA_SQLITE_DIR}/sqlite3.c)
target_include_directories(tevra_sqlite3 SYSTEM PUBLIC ${TEVRA_SQLITE_DIR})
target_compile_definitions(tevra_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
  SQLITE_ENABLE_FTS5 SQLITE_ENABLE_JSON1 SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_STAT4
  SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_OMIT_DEPRECATED SQLITE_OMIT_SHARED_CACHE SQLITE_USE_URI=0
  HAVE_USLEEP=1)
set_source_files_properties(${TEVRA_SQLITE_DIR}/sqlite3.c PROPERTIES COMPILE_OPTIONS "-O2;-w")
target_link_libraries(tevra_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
