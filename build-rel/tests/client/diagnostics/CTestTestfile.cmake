# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/client/diagnostics
# Build directory: /work/wt-ustack/build-rel/tests/client/diagnostics
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/client/diagnostics/diagnostics_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/diagnostics/diagnostics_live_unit_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/diagnostics/diagnostics_live_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/diagnostics/diagnostics_network_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/diagnostics/diagnostics_node_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/diagnostics/diagnostics_availability_rules[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/diagnostics/diagnostics_availability[1]_include.cmake")
