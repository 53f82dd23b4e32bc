# CMake generated Testfile for 
# Source directory: /work/wt-ustack
# Build directory: /work/wt-ustack/build-rel
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("common")
subdirs("tun-service")
subdirs("lan-service")
subdirs("core")
subdirs("converter")
subdirs("src")
subdirs("packaging")
subdirs("tests")
