# Load tests: the session program of every load session (a raw echo behind a `su` name, see the source
# for why it is static). It lands alone in its own directory, which the tests put first in PATH.
add_executable(load_echo_su ${CMAKE_CURRENT_LIST_DIR}/load_echo_su.c)
# No sanitizer or position-independent flags: a static executable cannot carry them.
set_target_properties(load_echo_su PROPERTIES
  OUTPUT_NAME su
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers/load-bin
  POSITION_INDEPENDENT_CODE OFF
  COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${ORXD_WERROR}>:-Werror>"
  LINK_OPTIONS "-static")
