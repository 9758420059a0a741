# Helpers shared by the folders' build files.

# --- Unity builds -------------------------------------------------------------------------------------
# A target's files are compiled in batches, each batch one translation unit: the headers the files
# share are parsed, and the inline code they share compiled, once per batch. A file that cannot share
# a translation unit with the others of its target is named with tavrin_compile_alone. A compiler
# cache serves incremental builds better file by file, so with a compiler launcher the default is
# off; a build without one (CI, the demo, a fresh clone) is a unity build, and names that collide
# there fail it.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(_unity_default OFF)
else()
  set(_unity_default ON)
endif()
option(TAVRIN_UNITY "Unity builds: batches of a target's files compiled as one" ${_unity_default})
set(CMAKE_UNITY_BUILD ${TAVRIN_UNITY})
if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

# tavrin_compile_alone(<files...>): files of this folder compiled on their own, outside the unity
# batches: a file-local name of theirs is defined by another file of their target too, or they use
# the kernel side's headers (nt/, WCHAR of 16 bits) or Winsock (Windows' address families), which
# share no translation unit with the Windows API or the host's socket headers.
function(tavrin_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# The test programs that hold concurrency tests, with what they start (the thread-sanitizer run
# builds this target only).
add_custom_target(concurrency_tests)

# tavrin_folder_tests(<folder name> LIBS <libs...>)
# Builds <folder>/tests/*_test.cpp into one test program <name>_tests and registers its tests with
# CTest; each <folder>/tests/progs/*.cpp becomes a program of its own (helper processes that tests
# start), found through TAVRIN_TEST_BIN_DIR. Both link <folder>/tests/support/*.cpp (for folders
# outside the layers, such as the control tool's), compiled once into <name>_tests_support. Every test program links the platform's test
# equipment (platform_testsupport); LIBS name the layer's own (port_testsupport, config_testsupport, ...).
# In the thread-sanitizer build the test program holds only the test files with concurrency tests,
# and a folder without any has none.
function(tavrin_folder_tests name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(_all_tests ${_tests})
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  file(GLOB _progs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/progs/*.cpp)
  # The test files that hold concurrency tests (their names hold "Concurren", see below).
  set(_concurrent)
  foreach(_t ${_tests})
    file(STRINGS ${_t} _hit REGEX "Concurren" LIMIT_COUNT 1)
    if(_hit)
      list(APPEND _concurrent ${_t})
    endif()
  endforeach()
  # The thread-sanitizer build runs the concurrency tests only: its test programs are made of the
  # files that hold them, and it configures again when a test file changes.
  if(TAVRIN_SANITIZE MATCHES "thread")
    set(_tests ${_concurrent})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_all_tests})
  endif()
  # The folder's test support is compiled once, for the test program and the helper programs.
  set(_support_lib)
  if(_support)
    set(_support_lib ${name}_tests_support)
    add_library(${_support_lib} STATIC ${_support})
    target_link_libraries(${_support_lib} PUBLIC ${T_LIBS} platform_testsupport)
    target_include_directories(${_support_lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  foreach(_p ${_progs})
    get_filename_component(_pn ${_p} NAME_WE)
    add_executable(${_pn} ${_p})
    target_link_libraries(${_pn} PRIVATE ${_support_lib} ${T_LIBS} platform_testsupport)
    target_include_directories(${_pn} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    list(APPEND _prog_targets ${_pn})
  endforeach()
  if(_tests)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${_support_lib} ${T_LIBS} platform_testsupport GTest::gtest GTest::gmock
                          GTest::gtest_main)
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    if(_prog_targets)
      add_dependencies(${name}_tests ${_prog_targets})
    endif()
    if(_concurrent)
      add_dependencies(concurrency_tests ${name}_tests)
    endif()
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT 300 LABELS ${name})
    # Concurrency tests (suite or test name holding "Concurren") carry the label "concurrency" as
    # well: the thread-sanitizer run selects them by it (ctest -L concurrency). Read by ctest after
    # the discovered tests. Tests that run an agent process ("Corvane.exe", which the control tool
    # looks for among all the host's processes) hold one lock, so no two of them overlap; they run
    # one after another for minutes, so they come first (a higher cost): the others run beside them
    # instead of after them.
    set(_labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_labels.cmake)
    file(WRITE ${_labels}
      "foreach(_t IN LISTS ${name}_TESTS)\n"
      "  if(_t MATCHES \"Concurren\")\n"
      "    set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"${name};concurrency\")\n"
      "  endif()\n"
      "  if(_t MATCHES \"^(AgentService|AgentFaults|Demo|ServiceControl)\\\\.\")\n"
      "    set_tests_properties(\"\${_t}\" PROPERTIES RESOURCE_LOCK agent_process COST 1000)\n"
      "  endif()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels})
  endif()
endfunction()

# tavrin_sources(<var> <subfolders...>): the .cpp files of the given subfolders.
function(tavrin_sources var)
  set(_all)
  foreach(_d ${ARGN})
    file(GLOB _s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/*.cpp)
    list(APPEND _all ${_s})
  endforeach()
  set(${var} ${_all} PARENT_SCOPE)
endfunction()
