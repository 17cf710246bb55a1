# The per-binary update pipeline's suite: HTTPS downloads from a loopback
# server, so it needs a build that trusts the test CA.
if(NOT ORVEX_TEST_CA_DIR)
  message(STATUS "update_test skipped: configure with ORVEX_TRUSTED_CA_BUNDLE=<test-ca>/ca.pem")
  return()
endif()

add_executable(update_test
  update_test.cpp
  health_window_test.cpp
  download_test.cpp
  base_url_test.cpp
  flush_order_test.cpp
  firmware_delta_test.cpp)
target_link_libraries(update_test PRIVATE
  orvex_engine orvex_test_firmware_server GTest::gtest_main orvex_warnings)
orvex_add_gtest(update_test)

# Signed firmware: signatures made by the real minisign tool.
if(NOT ORVEX_TEST_MINISIGN)
  return()
endif()
target_sources(update_test PRIVATE signed_update_test.cpp signed_delta_test.cpp release_update_test.cpp)

# A build with keys built in (ORVEX_FIRMWARE_PUBLIC_KEYS), beside a keys file
# from the environment. The key pair is made once, at configure time; the
# test's own generated keys source takes the place of the engine's (an
# object file given to the linker wins over the archive member).
set(built_in_keys ${CMAKE_CURRENT_BINARY_DIR}/built-in-keys)
if(NOT EXISTS ${built_in_keys}.pub OR NOT EXISTS ${built_in_keys}.sec)
  execute_process(COMMAND ${ORVEX_TEST_MINISIGN} -G -W -f -p ${built_in_keys}.pub -s ${built_in_keys}.sec
                  OUTPUT_QUIET RESULT_VARIABLE made)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "minisign could not make the built-in test key pair")
  endif()
endif()
orvex_firmware_keys_source(${built_in_keys}.pub ${CMAKE_CURRENT_BINARY_DIR}/test_firmware_public_keys.cpp)
add_executable(signed_build_test signed_build_test.cpp ${CMAKE_CURRENT_BINARY_DIR}/test_firmware_public_keys.cpp)
target_compile_definitions(signed_build_test PRIVATE ORVEX_BUILT_IN_KEYS="${built_in_keys}")
target_link_libraries(signed_build_test PRIVATE
  orvex_engine orvex_test_firmware_server GTest::gtest_main orvex_warnings)
orvex_add_gtest(signed_build_test)
