# Test-only helper targets. Each concern keeps its own listfile so that they can grow independently.
include(${CMAKE_CURRENT_LIST_DIR}/pam.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/orxcu.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/itsession.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/faults.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/load.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/audit.cmake)
