# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/client/ui
# Build directory: /work/wt-ustack/build-rel/tests/client/ui
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/client/ui/ui_client_xvfb_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/ui/ui_client_e2e_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/client/ui/ui_tun_service_xvfb_tests[1]_include.cmake")
