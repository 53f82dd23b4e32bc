# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/client/shell
# Build directory: /work/wt-ustack/build-rel/tests/client/shell
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/client/shell/shell_unit_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/shell/shell_xvfb_tests[1]_include.cmake")
