# zv_add_gtest(<name> LABEL <label> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest program and registers each of its tests with CTest under the given label
# (unit, integration, interop, root, xvfb).
include(GoogleTest)
function(zv_add_gtest name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main zv_warnings)
  # A client under Xvfb (WebKit, the core, the converter) keeps about two processors busy: ctest counts it
  # as two of its slots, so that the clients running at once leave room for the tests that only wait.
  set(processors 1)
  if(ARG_LABEL STREQUAL "xvfb")
    set(processors 2)
  endif()
  # Tests are listed when ctest runs, not after every link: a build starts none of the programs it links.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# zv_add_child_folders(): adds every sub-folder of the current source folder that has a CMakeLists.txt
# (tests/ and bench/ grow one folder per deliverable).
function(zv_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
