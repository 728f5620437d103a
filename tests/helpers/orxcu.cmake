# The console client's units (command line, escapes, line settings) are tested in unit_tests.
if(TARGET unit_tests)
  target_link_libraries(unit_tests PRIVATE orxcu_core)
endif()
# The BREAK test's stand-in for a UART's BREAK timing on a pseudo-terminal, preloaded into the port
# service; a plain build like the other preloaded helper.
add_library(uart_break MODULE ${CMAKE_CURRENT_LIST_DIR}/uart_break.c)
target_link_libraries(uart_break PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(uart_break PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers
                      COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${ORXD_WERROR}>:-Werror>" LINK_OPTIONS "")
