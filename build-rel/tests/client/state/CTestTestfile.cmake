# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/client/state
# Build directory: /work/wt-ustack/build-rel/tests/client/state
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/client/state/dispatcher_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/state/client_state_tests[1]_include.cmake")
