# Helpers shared by the module folders.

# dashcam_add_subdirs(): adds every direct sub-folder that has a CMakeLists.txt.
function(dashcam_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# dashcam_test(NAME name SOURCES ... LIBS ... [OWN_MAIN]): a GoogleTest executable
# registered with CTest. Every test runs with a private BOARD_ROOT so that
# nothing it does can reach the host's files, clock or programs.
function(dashcam_test)
  cmake_parse_arguments(T "OWN_MAIN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${T_NAME} PRIVATE test_main)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# Simulated-board drivers are object libraries collected into board_sim, an
# interface target that the programs link when DASHCAM_SIMULATED_BOARD is on.
function(dashcam_board_objects target)
  target_sources(board_sim INTERFACE $<TARGET_OBJECTS:${target}>)
  target_link_libraries(board_sim INTERFACE ${ARGN})
endfunction()

# dashcam_fuzzer(NAME name SOURCES ... [LIBS ...] [DEFINES ...] [MAX_LEN n] [CORPUS dir]
#   [DICT file] [SEEDS_ENV var]): a libFuzzer target of the fuzz tree (DASHCAM_FUZZ), run
# as the test fuzz_<name> (label "fuzz") for DASHCAM_FUZZ_SECONDS on its corpus kept in
# the tree (tests/fuzz_corpus/<name> unless CORPUS says otherwise). New inputs go to a
# folder of the build tree, the card files it reads to a board root there; SEEDS_ENV names
# the variable that tells a harness which writes seeds of its own where they go. Any
# report (a sanitizer's, a crash, a leak, an input slower than 25 s, an out-of-memory)
# fails the test; the input that caused it is left as <build folder>/<name>-crash-... .
set(DASHCAM_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz test runs, in seconds")
if(DASHCAM_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(dashcam_fuzzer)
  if(NOT DASHCAM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;MAX_LEN;CORPUS;DICT;SEEDS_ENV" "SOURCES;LIBS;DEFINES" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  if(F_DEFINES)
    target_compile_definitions(${F_NAME} PRIVATE ${F_DEFINES})
  endif()
  add_dependencies(fuzzers ${F_NAME})
  if(NOT F_CORPUS)
    set(F_CORPUS ${PROJECT_SOURCE_DIR}/tests/fuzz_corpus/${F_NAME})
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 65536)
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  set(board ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_board)
  file(MAKE_DIRECTORY ${work} ${board})
  set(env BOARD_ROOT=${board})
  if(F_SEEDS_ENV)
    list(APPEND env ${F_SEEDS_ENV}=${work})
  endif()
  set(args -max_total_time=${DASHCAM_FUZZ_SECONDS} -timeout=25 -rss_limit_mb=2048 -max_len=${F_MAX_LEN}
    -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-)
  if(F_DICT)
    list(APPEND args -dict=${F_DICT})
  endif()
  add_test(NAME fuzz_${F_NAME}
    COMMAND ${CMAKE_COMMAND} -E env ${env} $<TARGET_FILE:${F_NAME}> ${args} ${work} ${F_CORPUS})
  set_tests_properties(fuzz_${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()
