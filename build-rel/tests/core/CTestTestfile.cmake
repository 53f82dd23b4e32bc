# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/core
# Build directory: /work/wt-ustack/build-rel/tests/core
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/core/core_engine_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_unit_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_cli_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_mrs_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_dns_unit_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_dns_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_rule_set_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_rule_set_cli_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_policy_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_policy_cli_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_groups_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_blake3_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_replay_window_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_address_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_wireguard_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/core/core_tun_tests[1]_include.cmake")
add_test([=[EngineIncludeGraph]=] "python3" "/work/wt-ustack/scripts/include-graph" "/work/wt-ustack/core/engine")
set_tests_properties([=[EngineIncludeGraph]=] PROPERTIES  LABELS "unit" _BACKTRACE_TRIPLES "/work/wt-ustack/tests/core/CMakeLists.txt;64;add_test;/work/wt-ustack/tests/core/CMakeLists.txt;0;")
add_test([=[EngineIncludeGraphChecker]=] "python3" "/work/wt-ustack/tests/core/include_graph_test.py" "/work/wt-ustack/scripts/include-graph")
set_tests_properties([=[EngineIncludeGraphChecker]=] PROPERTIES  LABELS "unit" _BACKTRACE_TRIPLES "/work/wt-ustack/tests/core/CMakeLists.txt;66;add_test;/work/wt-ustack/tests/core/CMakeLists.txt;0;")
