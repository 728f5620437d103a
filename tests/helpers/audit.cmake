# The audit records as the daemon formats them, printed one per call for the table that runs every kind
# through the shipped fail2ban filter (tests/integration/test_fail2ban.py).
add_executable(audit_record ${CMAKE_CURRENT_LIST_DIR}/audit_record.cpp)
target_link_libraries(audit_record PRIVATE orxd_core orxd_warnings)
set_target_properties(audit_record PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers)
