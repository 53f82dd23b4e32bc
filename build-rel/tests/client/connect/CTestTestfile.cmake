# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/client/connect
# Build directory: /work/wt-ustack/build-rel/tests/client/connect
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/client/connect/connect_tests[1]_include.cmake")
