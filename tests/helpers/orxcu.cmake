# The console client's units (command line, escapes, line settings) are tested in unit_tests.
target_link_libraries(unit_tests PRIVATE orxcu_core)
