// Generated from the project version in the top-level CMakeLists.txt, the one place it is set.
#pragma once

#define ZV_VERSION "0.1.13"
