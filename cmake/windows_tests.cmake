# The unit tests of the Windows build: the modules' own tests that need no POSIX-only helper
# (shell scripts standing in for programs, fork, the scriptable fake rigctld), one program
# per test directory, run under wine64 by ctest (CMAKE_CROSSCOMPILING_EMULATOR) or by
# scripts/windows/wine-unit-tests.sh. The temporary directories of these tests carry a blank
# and a non-ASCII letter in their names on Windows.
enable_testing()
set(QM_WINDOWS_UNIT_TESTS
  base:band_plan base:failure_trace base:json_text base:text base:unicode_text base:utf8
  decoder:cycle_assembler decoder:messages decoder:parse_output decoder:roster
  logbook:adif logbook:database logbook:station_profile logbook:watchlist
  radio:discovery radio:radio_tables
  radio_setup:guidance
  safety:safety
  audio:spectrum
  dxcc:country_file dxcc:dxcc_lookup
  spot_reports:ipfix_message spot_reports:spot_queue
  companions:message_codec companions:highlights companions:companion_link
  windows:process)

add_library(qm_test_support STATIC tests/support/temp_dir.cpp)
target_include_directories(qm_test_support PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qm_test_support PUBLIC quillmere_core Threads::Threads nlohmann_json::nlohmann_json Boost::headers
  GTest::gtest GTest::gmock)

# Cases of the /dev and /proc/asound forms of discovery, which Windows does not use (it
# enumerates through SetupAPI and PortAudio).
set(QM_WINDOWS_TEST_FILTER_radio "-SerialDiscovery.ListsByIdLinksThenTtyUsbThenTtyAcmEachSortedByText:SerialDiscovery.MissingDirectoriesContributeNothing:AudioDiscovery.ReadsTheCardListFile")

# Windows does not let a file that is open (the store's watching connection) be replaced by
# a rename, so the case that swaps the store file underneath does not apply there.
set(QM_WINDOWS_TEST_FILTER_logbook "-DatabaseTest.WorkedCallsFollowChangesMadeByOtherConnectionsAndFiles")

set(QM_WINDOWS_TEST_DIRS "")
foreach(entry ${QM_WINDOWS_UNIT_TESTS})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 m)
  list(GET parts 1 name)
  list(APPEND QM_WINDOWS_TEST_SOURCES_${m} ${CMAKE_SOURCE_DIR}/tests/${m}/${name}_test.cpp)
  list(APPEND QM_WINDOWS_TEST_DIRS ${m})
endforeach()
list(REMOVE_DUPLICATES QM_WINDOWS_TEST_DIRS)

add_custom_target(windows_unit_tests)
foreach(m ${QM_WINDOWS_TEST_DIRS})
  add_executable(test_${m} ${QM_WINDOWS_TEST_SOURCES_${m}})
  target_link_libraries(test_${m} PRIVATE quillmere_core qm_test_support GTest::gtest_main GTest::gmock)
  if(QM_WINDOWS_TEST_FILTER_${m})
    add_test(NAME windows_test_${m} COMMAND test_${m} --gtest_filter=${QM_WINDOWS_TEST_FILTER_${m}})
  else()
    add_test(NAME windows_test_${m} COMMAND test_${m})
  endif()
  set_tests_properties(windows_test_${m} PROPERTIES LABELS windows ENVIRONMENT "WINEDEBUG=-all")
  add_dependencies(windows_unit_tests test_${m})
endforeach()

# The stand-in child of the Windows process tests, beside the test programs.
add_executable(child_echo tests/windows/child_echo.cpp)
target_link_libraries(child_echo PRIVATE shell32)
add_dependencies(test_windows child_echo)
