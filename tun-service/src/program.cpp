// The program file of vesmark-tun-service; everything it does lives in main.cpp so tests can link it.
#include "tun-service/src/main.hpp"

int main(int argc, char** argv) { return daemon_main::run(argc, argv); }
