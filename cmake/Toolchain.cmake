# Compiler settings shared by every target: warnings, sanitizers, ccache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths below the source folder are hashed relative to it and the build folder is not hashed, so a
  # second clone elsewhere (CI's, a worktree) compiles from the cache the first one filled. The debug
  # information of such a hit names the first clone's folder, which nothing reads. In depend mode a miss
  # takes the included files from the compiler's own dependency output instead of running the
  # preprocessor a second time, which cost a second or more per source with Asio and Beast.
  set(zv_ccache env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true CCACHE_DEPEND=true ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${zv_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${zv_ccache})
endif()

# A sanitizer build of a batch of sources takes up to about 3 GiB; compiles run no more at once than the
# memory holds, links (mold uses every processor) one or two at a time.
cmake_host_system_information(RESULT zv_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT zv_processors QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR zv_compile_jobs "${zv_memory_mib} / 3072")
if(zv_compile_jobs LESS 1)
  set(zv_compile_jobs 1)
elseif(zv_compile_jobs GREATER zv_processors)
  set(zv_compile_jobs ${zv_processors})
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS zv_compile=${zv_compile_jobs} zv_link=2)
set(CMAKE_JOB_POOL_COMPILE zv_compile)
set(CMAKE_JOB_POOL_LINK zv_link)

# mold links the large sanitizer-built test programs many times faster than the default linker, and with
# less memory; the build falls back to the default where it is missing.
find_program(ZV_MOLD mold)
if(ZV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
# Static libraries are thin archives: they name their objects instead of holding a second copy of them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# The test build keeps line tables, which the sanitizers' stack traces need, and no descriptions of local
# variables: they made up most of its compile time, link time and disk.
set(CMAKE_C_FLAGS_DEBUG "-g1")
set(CMAKE_CXX_FLAGS_DEBUG "-g1")

# Every test program carries the engine's debug information, compressed (the sanitizers' stack traces read
# it as before).
add_link_options(-Wl,--compress-debug-sections=zlib)
# Sanitizer-built programs link as fixed-address executables: as position-independent ones each carried a
# relocation for every pointer in the sanitizers' static data (about 100 MiB a program), which the loader
# applied at every start.
if(ZV_SANITIZE)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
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

