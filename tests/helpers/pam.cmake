# PAM: a module that misbehaves on request, and the transaction tests that drive real PAM stacks
# through pam_wrapper (which redirects libpam's service directory, so /etc is never touched).

find_library(PAM_WRAPPER_LIBRARY NAMES libpam_wrapper.so pam_wrapper REQUIRED)
find_file(PAM_MATRIX_MODULE pam_matrix.so PATHS /usr/lib/x86_64-linux-gnu/pam_wrapper /usr/lib/pam_wrapper
          NO_DEFAULT_PATH REQUIRED)
find_file(PAM_ENV_MODULE pam_env.so PATHS /usr/lib/x86_64-linux-gnu/security /lib/x86_64-linux-gnu/security
          /usr/lib/security /lib/security NO_DEFAULT_PATH REQUIRED)

add_library(pam_orxd_test MODULE ${CMAKE_CURRENT_LIST_DIR}/pam_orxd_test.c)
set_target_properties(pam_orxd_test PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers)
target_compile_options(pam_orxd_test PRIVATE -Wall -Wextra -Wshadow -Wformat=2 $<$<BOOL:${ORXD_WERROR}>:-Werror>)
target_link_libraries(pam_orxd_test PRIVATE ${PAM_LIBRARY})

# What the PAM tests preload. AddressSanitizer insists on being first in the list, and pam_wrapper's
# RTLD_DEEPBIND loading of libpam does not mix with sanitizer interceptors.
set(PAM_TESTS_PRELOAD ${PAM_WRAPPER_LIBRARY})
set(PAM_TESTS_DISABLE_DEEPBIND 0)
if(NOT ORXD_SANITIZE STREQUAL "")
  set(PAM_TESTS_DISABLE_DEEPBIND 1)
endif()
if(ORXD_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE PAM_TESTS_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(PAM_TESTS_PRELOAD "${PAM_TESTS_ASAN_RUNTIME}:${PAM_WRAPPER_LIBRARY}")
endif()

if(ORXD_UNIT_TESTS)
  file(GLOB PAM_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/pam/*_test.cpp)
  add_executable(pam_tests ${PAM_TEST_SOURCES})
  add_dependencies(pam_tests pam_orxd_test)
  target_link_libraries(pam_tests PRIVATE orxd_core orxd_warnings GTest::gtest)
  # The unit tests' support (temporary directories, files) serves these tests too.
  target_include_directories(pam_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
  target_compile_definitions(pam_tests PRIVATE
    ORXD_PAM_TEST_MODULE="$<TARGET_FILE:pam_orxd_test>"
    ORXD_PAM_MATRIX_MODULE="${PAM_MATRIX_MODULE}"
    ORXD_PAM_ENV_MODULE="${PAM_ENV_MODULE}"
    ORXD_PAM_TESTS_PRELOAD="${PAM_TESTS_PRELOAD}"
    ORXD_PAM_TESTS_DISABLE_DEEPBIND=${PAM_TESTS_DISABLE_DEEPBIND})
  # pam_wrapper must be preloaded before the process starts (run directly, pam_tests restarts itself so);
  # the service directory is prepared by the test program itself. The PAM tests run one at a time: every
  # process that loads pam_wrapper claims one of its few /tmp/pam.X directories and may take another's for
  # stale, which made a test beside the broker tests (themselves several such processes) lose its stack.
  # Each runs with a /tmp of its own (tests/helpers/private_tmp), so a transaction process that a test kills
  # leaves no /tmp/pam.X directory on the host; pam_tests preloads pam_wrapper into itself once inside.
  set_target_properties(pam_tests PROPERTIES
    CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/private_tmp;${CMAKE_BINARY_DIR}")
  gtest_discover_tests(pam_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 RESOURCE_LOCK pam_wrapper
               ENVIRONMENT_MODIFICATION "PAM_WRAPPER=set:1")
endif()
