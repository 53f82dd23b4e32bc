# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/common
# Build directory: /work/wt-ustack/build-rel/tests/common
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/common/common_tests[1]_include.cmake")
