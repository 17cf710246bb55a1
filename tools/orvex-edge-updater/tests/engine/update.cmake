# The deploy kit: sudoers rule (checked by visudo), unit file, deploy-to-pi
# in dry-run mode.
find_program(ORVEX_VISUDO visudo PATHS /usr/sbin /sbin)
if(ORVEX_VISUDO)
  add_test(NAME deploy_kit
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy_kit_test.sh ${PROJECT_SOURCE_DIR} ${ORVEX_VISUDO})
else()
  message(STATUS "deploy_kit test skipped: visudo not found (package sudo)")
endif()

# The per-binary update pipeline's suite: HTTPS downloads from a loopback
# server, so it needs a build that trusts the test CA.
if(NOT ORVEX_TEST_CA_DIR)
  message(STATUS "update_test skipped: configure with ORVEX_TRUSTED_CA_BUNDLE=<test-ca>/ca.pem")
  return()
endif()

add_executable(update_test
  update_test.cpp
  base_url_test.cpp
  flush_order_test.cpp)
target_link_libraries(update_test PRIVATE
  orvex_engine orvex_test_firmware_server GTest::gtest_main orvex_warnings)
gtest_discover_tests(update_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
