# The recording login program of the session integration tests. Static, so that the pam_wrapper
# preload that the daemon's children inherit never loads into it; built without the sanitizers for the
# same reason (their runtimes cannot be linked statically).
add_executable(session_login ${CMAKE_CURRENT_LIST_DIR}/session_login.c)
set_target_properties(session_login PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers
                      COMPILE_OPTIONS "-Wall;-Wextra;-Wshadow;-Wformat=2;$<$<BOOL:${ORXD_WERROR}>:-Werror>"
                      LINK_OPTIONS "-static")
