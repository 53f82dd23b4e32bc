# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/client/tun
# Build directory: /work/wt-ustack/build-rel/tests/client/tun
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/client/tun/tun_client_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/tun/tun_service_client_tests[1]_include.cmake")
