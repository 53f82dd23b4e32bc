# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/tun-service
# Build directory: /work/wt-ustack/build-rel/tests/tun-service
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/tun-service/service_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/tun-service/service_socket_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/tun-service/daemon_platform_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/tun-service/daemon_engine_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/tun-service/daemon_serve_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/tun-service/daemon_install_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/tun-service/service_client_tests[1]_include.cmake")
