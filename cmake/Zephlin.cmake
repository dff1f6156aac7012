# Warnings that hold for all of our own code (never for lwIP's sources).
set(ZEPHLIN_WARNINGS -Wall -Wextra -Werror)
# g++ 12's flow-based warnings misfire at -O2 inside the standard library
# (std::string, std::vector copies); keep them visible but not fatal.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZEPHLIN_WARNINGS
    -Wno-error=restrict -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow
    -Wno-error=stringop-overread -Wno-error=array-bounds -Wno-error=dangling-pointer
    -Wno-error=use-after-free -Wno-error=free-nonheap-object)
endif()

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

# Compile options for the test binaries' own sources, after the build type's
# (CI gives -O0: the tests' sources, about half of all the compiling, build in
# half the time, while the libraries they test keep their optimisation).
set(ZEPHLIN_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for test binaries' own sources")

# zephlin_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest binary per package, each test case registered with CTest.
function(zephlin_test name)
  if(NOT ZEPHLIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZEPHLIN_WARNINGS} ${ZEPHLIN_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ztestmain GTest::gtest)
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

# zephlin_fuzz_target(NAME <name> SOURCES <files> LIBS <libs> [CORPUS <dir>]
#                     [SECONDS <n>])
# A fuzz target lives beside the code it feeds: x_fuzz.cpp defines
# LLVMFuzzerTestOneInput, and its seed inputs and every input that once broke
# the code sit in fuzz/<name>/ next to it (CORPUS, relative to the current
# source folder).  SECONDS is the least time scripts/fuzz.sh gives it (the
# parsers of what peers send get longer than FUZZ_SECONDS).
# - With ZEPHLIN_FUZZ (clang) it builds the libFuzzer binary fuzz_<name>;
#   scripts/fuzz.sh runs each one over its corpus for a while.
# - Otherwise the same source is linked with a replay main of ours as
#   fuzz_<name>_replay, which runs the entry point once per given file or
#   folder.
# Either way the corpus is replayed in one process as the CTest test
# fuzz_replay.<name> (label fuzz-replay), so the stored inputs stay regression
# tests in every build.
set(ZEPHLIN_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_main.cpp)
function(zephlin_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES)
    message(FATAL_ERROR "zephlin_fuzz_target needs NAME and SOURCES")
  endif()
  set(corpus "")
  if(ARG_CORPUS)
    get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(ZEPHLIN_FUZZ)
    set(exe fuzz_${ARG_NAME})
    add_executable(${exe} ${ARG_SOURCES})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    set(replay_args -runs=0)
    # What scripts/fuzz.sh reads: the binary, its corpus and its least time.
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${ARG_NAME}
      CONTENT "$<TARGET_FILE:${exe}>\n${corpus}\n${ARG_SECONDS}\n")
  elseif(ZEPHLIN_TESTS)
    # One replay main, compiled once for every replay binary.
    if(NOT TARGET zfuzz_replay_main)
      add_library(zfuzz_replay_main OBJECT ${ZEPHLIN_FUZZ_REPLAY_MAIN})
      target_compile_options(zfuzz_replay_main PRIVATE ${ZEPHLIN_WARNINGS} ${ZEPHLIN_TEST_COMPILE_OPTIONS})
    endif()
    set(exe fuzz_${ARG_NAME}_replay)
    add_executable(${exe} ${ARG_SOURCES} $<TARGET_OBJECTS:zfuzz_replay_main>)
    # A replay binary is a test: its own source compiles as the tests' do.
    target_compile_options(${exe} PRIVATE ${ZEPHLIN_TEST_COMPILE_OPTIONS})
    set(replay_args "")
  else()
    return()
  endif()
  target_compile_options(${exe} PRIVATE ${ZEPHLIN_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS})
  # The replay main looks for the target's optional initializer by address,
  # which only works across translation units.
  set_target_properties(${exe} PROPERTIES UNITY_BUILD OFF)
  if(ZEPHLIN_TESTS AND corpus)
    add_test(NAME fuzz_replay.${ARG_NAME} COMMAND ${exe} ${replay_args} ${corpus})
    set_tests_properties(fuzz_replay.${ARG_NAME} PROPERTIES LABELS fuzz-replay TIMEOUT 120)
  endif()
endfunction()

# Program text layout in release builds: every function in a section of its
# own, and the client programs linked (with lld, where installed) with the
# functions the engine's client runs placed side by side
# (cmake/hot-functions.txt, written by scripts/hot-functions.sh).  The
# kernel maps program text 64 KiB around each page a process touches, so
# this keeps a running client's resident text to a few hundred KiB instead
# of most of the program.
set(ZEPHLIN_HOT_FUNCTIONS ${CMAKE_CURRENT_LIST_DIR}/hot-functions.txt)
set(ZEPHLIN_ORDER_FUNCTIONS OFF)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" AND NOT ZEPHLIN_SANITIZE
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" ZEPHLIN_HAVE_LLD)
  if(ZEPHLIN_HAVE_LLD)
    set(ZEPHLIN_ORDER_FUNCTIONS ON)
    add_compile_options(-ffunction-sections)
  endif()
endif()

# zephlin_order_functions(<target>): links the program with the hot functions
# placed together (release builds with lld; otherwise nothing).
function(zephlin_order_functions target)
  if(ZEPHLIN_ORDER_FUNCTIONS)
    target_link_options(${target} PRIVATE -fuse-ld=lld "LINKER:--symbol-ordering-file=${ZEPHLIN_HOT_FUNCTIONS}"
                        "LINKER:--no-warn-symbol-ordering")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZEPHLIN_HOT_FUNCTIONS})
  endif()
endfunction()

# zephlin_soname(<var> <libraries>): the soname a program linked with that
# library would record (the first existing file of a list such as
# <pkg>_LINK_LIBRARIES).  For libraries our code opens on first use
# (base::LazyLibrary) rather than links: the build passes the soname of the
# very library whose headers it compiled against.
function(zephlin_soname var libs)
  foreach(lib IN LISTS libs)
    if(EXISTS "${lib}")
      execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${lib} OUTPUT_VARIABLE dump ERROR_QUIET)
      if(dump MATCHES "SONAME +([^ \n]+)")
        set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "cannot read a soname from ${libs}")
endfunction()

# zephlin_patched_copy(<pristine dir> <patch> <copy dir> <subdir>...): copies
# the named subdirectories of a third-party source tree into the build
# directory and applies our one patch to the copy (patch -p1), again only
# when the sources' place or the patch changed.  The pristine tree stays
# untouched (scripts/install-deps.sh unpacks it outside the repo).
function(zephlin_patched_copy pristine patch copy)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch})
  file(SHA256 ${patch} hash)
  set(stamp ${copy}/.patched)
  set(done "")
  if(EXISTS ${stamp})
    file(READ ${stamp} done)
  endif()
  if(done STREQUAL "${pristine} ${hash}")
    return()
  endif()
  file(REMOVE_RECURSE ${copy})
  file(MAKE_DIRECTORY ${copy})
  foreach(sub IN LISTS ARGN)
    file(COPY ${pristine}/${sub} DESTINATION ${copy})
  endforeach()
  find_program(PATCH_EXECUTABLE patch REQUIRED)
  execute_process(
    COMMAND ${PATCH_EXECUTABLE} -p1 --forward --no-backup-if-mismatch --silent -i ${patch}
    WORKING_DIRECTORY ${copy}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "applying ${patch} to ${pristine} failed")
  endif()
  file(WRITE ${stamp} "${pristine} ${hash}")
endfunction()
