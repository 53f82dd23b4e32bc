# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/client/subscriptions
# Build directory: /work/wt-ustack/build-rel/tests/client/subscriptions
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-ustack/build-rel/tests/client/subscriptions/subscription_tests[1]_include.cmake")
