# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/client/lifecycle
# Build directory: /work/wt-ustack/build-rel/tests/client/lifecycle
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/client/lifecycle/lifecycle_tests[1]_include.cmake")
