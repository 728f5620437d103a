# bench/all's stand-in for su (see the source for why it is static); the benchmark copies it into place.
add_executable(bench_su ${CMAKE_CURRENT_LIST_DIR}/bench_su.c)
set_target_properties(bench_su PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
  POSITION_INDEPENDENT_CODE OFF
  COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${ORXD_WERROR}>:-Werror>"
  LINK_OPTIONS "-static")
