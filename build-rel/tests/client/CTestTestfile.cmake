# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests/client
# Build directory: /work/wt-ustack/build-rel/tests/client
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("connect")
subdirs("diagnostics")
subdirs("lifecycle")
subdirs("shell")
subdirs("state")
subdirs("subscriptions")
subdirs("tun")
subdirs("ui")
