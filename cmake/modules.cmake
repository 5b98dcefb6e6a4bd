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
