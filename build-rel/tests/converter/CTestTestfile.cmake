# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/converter
# Build directory: /work/wt-ustack/build-rel/tests/converter
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/converter/converter_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/converter/converter_cli_tests[1]_include.cmake")
