# Warnings that hold for all of our own code (never for lwIP's sources).
set(ZEPHLIN_WARNINGS -Wall -Wextra -Werror)
# g++ 12's flow-based warnings misfire at -O2 inside the standard library
# (std::string, std::vector copies); keep them visible but not fatal.
list(APPEND ZEPHLIN_WARNINGS
  -Wno-error=restrict -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow
  -Wno-error=stringop-overread -Wno-error=array-bounds -Wno-error=dangling-pointer
  -Wno-error=use-after-free -Wno-error=free-nonheap-object)

# zephlin_library(<name> SOURCES ... [DEPS ...] [PUBLIC_INCLUDE dir])
# One static library per package.  Include paths are rooted at the repo, so
# headers are included as "platform/base/errors.h", "core/config/...".
function(zephlin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZEPHLIN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zephlin_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest binary per package, each test case registered with CTest.
function(zephlin_test name)
  if(NOT ZEPHLIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZEPHLIN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt, in name order, so
# packages can be added without touching their parent.
function(zephlin_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
