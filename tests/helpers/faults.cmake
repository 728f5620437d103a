# Fault injection and security tests: a preloadable stand-in for pam_wrapper's pam_getenvlist that always
# fails, and a statically linked launcher for the session programs the tests choose. Both stay plain
# builds without sanitizers: one is preloaded ahead of everything else, the other must not be dynamic.
add_library(pam_getenvlist_null MODULE ${CMAKE_CURRENT_LIST_DIR}/pam_getenvlist_null.c)
set_target_properties(pam_getenvlist_null PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers
                      COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${ORXD_WERROR}>:-Werror>" LINK_OPTIONS "")

add_executable(clean_exec ${CMAKE_CURRENT_LIST_DIR}/clean_exec.c)
set_target_properties(clean_exec PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers
                      COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${ORXD_WERROR}>:-Werror>" LINK_OPTIONS "-static")
