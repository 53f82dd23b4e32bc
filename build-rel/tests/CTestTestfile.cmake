# CMake generated Testfile for 
# Source directory: /work/wt-ustack/tests
# Build directory: /work/wt-ustack/build-rel/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("client")
subdirs("common")
subdirs("converter")
subdirs("core")
subdirs("install")
subdirs("interop")
subdirs("lan-service")
subdirs("tun-service")
