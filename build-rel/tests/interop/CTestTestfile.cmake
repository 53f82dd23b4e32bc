# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/interop
# Build directory: /work/wt-ustack/build-rel/tests/interop
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/interop/proxy_interop_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/interop/transport_interop_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/interop/socks_tls_interop_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/interop/vmess_interop_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/interop/udp_over_tcp_interop_tests[1]_include.cmake")
include("/work/wt-ustack/build-rel/tests/interop/slow_server_interop_tests[1]_include.cmake")
