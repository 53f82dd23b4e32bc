# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/install
# Build directory: /work/wt-ustack/build-rel/tests/install
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/install/install_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/install/install_xvfb_tests[1]_include.cmake")
