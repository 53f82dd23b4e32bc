# Compiler settings shared by every target: warnings, sanitizers, ccache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(zv_warnings INTERFACE)
target_compile_options(zv_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(ZV_WERROR)
  target_compile_options(zv_warnings INTERFACE -Werror)
endif()

if(ZV_SANITIZE)
  # No vptr check: WebKit's JavaScriptCore is built without RTTI and calls the client's instrumented
  # copies of inline library code (shared_ptr release), which the check then reports as a bad type
  # and aborts the client whenever the web view frees a script context.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

