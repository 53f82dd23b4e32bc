# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/lan-service
# Build directory: /work/wt-ustack/build-rel/tests/lan-service
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/lan-service/lan_service_unit_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/lan-service/lan_service_receiver_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/lan-service/lan_service_interop_tests[1]_include.cmake")
