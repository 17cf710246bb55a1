# A suite that cannot run here (a tool missing, a build without the test CA)
# is a failing test that names what is missing, so a run never passes with
# part of the program untested. A developer's run may allow skipping:
# -DORVEX_ALLOW_SKIPS=ON, or ORVEX_ALLOW_SKIPS=1 in the environment when
# configuring or running the tests; the suite is then reported as skipped.
if(DEFINED ENV{ORVEX_ALLOW_SKIPS} AND "$ENV{ORVEX_ALLOW_SKIPS}" STREQUAL "1")
  set(orvex_allow_skips_default ON)
else()
  set(orvex_allow_skips_default OFF)
endif()
option(ORVEX_ALLOW_SKIPS "Report suites that cannot run here as skipped instead of failed"
       ${orvex_allow_skips_default})

# orvex_cannot_run(<test name> <why>)
function(orvex_cannot_run name reason)
  string(REPLACE "'" "" reason "${reason}")
  if(ORVEX_ALLOW_SKIPS)
    message(STATUS "${name} skipped: ${reason}")
  else()
    message(WARNING "${name} cannot run: ${reason}; the test ${name} fails (ORVEX_ALLOW_SKIPS=ON skips it)")
  endif()
  # Exit status 77 is a skip when the run allows it (the environment can
  # allow it after configuring), a failure otherwise.
  add_test(NAME ${name}
           COMMAND sh -c "echo '${name} cannot run here: ${reason}' >&2
                          if [ \"$1\" = 1 ] || [ \"$ORVEX_ALLOW_SKIPS\" = 1 ]; then exit 77; fi
                          exit 1"
                   sh $<BOOL:${ORVEX_ALLOW_SKIPS}>)
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
