# quillon_library(NAME [DEPS libs...] [SHARED])
# Builds every *.cpp of the calling folder into library qn_NAME and its
# tests/*.cpp into test programs (see quillon_tests).
include_guard(GLOBAL)

function(quillon_library NAME)
  cmake_parse_arguments(QL "SHARED" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(QL_SHARED)
    add_library(qn_${NAME} SHARED ${_src})
  elseif(_src)
    add_library(qn_${NAME} STATIC ${_src})
  else()
    add_library(qn_${NAME} INTERFACE)
  endif()
  if(_src)
    target_include_directories(qn_${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(qn_${NAME} PUBLIC ${QL_DEPS})
  else()
    target_include_directories(qn_${NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(qn_${NAME} INTERFACE ${QL_DEPS})
  endif()
  quillon_tests(${NAME} qn_${NAME} ${QL_TEST_DEPS})
endfunction()

# quillon_test_pch(): program qn_test_pch (no tests of its own) precompiles
# the GoogleTest header and the standard headers most test files use once;
# every test program reuses it, which saves a good part of each test file's
# compile. Its flags must be the test programs' own (same kind of program,
# same definitions) or the compiler rejects the header, and -Winvalid-pch
# with -Werror then says so. QUILLON_TEST_PCH=OFF compiles without it.
function(quillon_test_pch)
  if(TARGET qn_test_pch OR NOT QUILLON_TEST_PCH)
    return()
  endif()
  add_executable(qn_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(qn_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(qn_test_pch PRIVATE
    QN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(qn_test_pch PRIVATE
    <gtest/gtest.h> <filesystem> <fstream> <string> <vector> <sstream> <chrono> <functional> <thread> <map>)
endfunction()

# quillon_tests(NAME libs...): each tests/*.cpp of the calling folder is one
# GoogleTest program NAME_<file>, registered with CTest (separate programs keep
# one unfinished test file from holding up the others).
function(quillon_tests NAME)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _tests OR NOT QUILLON_BUILD_TESTS)
    return()
  endif()
  quillon_test_pch()
  foreach(_t IN LISTS _tests)
    get_filename_component(_base ${_t} NAME_WE)
    set(_exe ${NAME}_${_base})
    add_executable(${_exe} ${_t})
    target_link_libraries(${_exe} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${_exe} PRIVATE
      QN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QN_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(TARGET qn_test_pch)
      target_precompile_headers(${_exe} REUSE_FROM qn_test_pch)
    endif()
    add_test(NAME ${_exe} COMMAND ${_exe})
    set_tests_properties(${_exe} PROPERTIES TIMEOUT 600
      ENVIRONMENT "QN_SOURCE_DIR=${PROJECT_SOURCE_DIR};QN_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()

# quillon_screenshots(NAME TEST_PROGRAM FILTER): test NAME runs the tests
# FILTER of a window test program on a virtual X display of its own (when
# Xvfb and the toolkit module are there); they write their pictures into the
# build folder's screenshots/.
function(quillon_screenshots NAME TEST_PROGRAM FILTER)
  find_program(XVFB Xvfb)
  if(NOT XVFB OR NOT TARGET qnui OR NOT TARGET ${TEST_PROGRAM})
    return()
  endif()
  add_test(NAME ${NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/tools/with_xvfb.sh $<TARGET_FILE:${TEST_PROGRAM}> --gtest_filter=${FILTER})
  set_tests_properties(${NAME} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QN_BINARY_DIR=${PROJECT_BINARY_DIR};QN_SCREENSHOTS=1;QT_QPA_PLATFORM=xcb")
endfunction()

# quillon_window_test(TEST_PROGRAM [DEPENDS targets...] [SHOTS NAME FILTER [NAME FILTER...]]):
# a test program that opens windows loads the toolkit module (built first,
# with the other targets it runs or loads) and runs offscreen; each SHOTS
# pair also registers test NAME, the tests FILTER taking their pictures on a
# virtual X display (quillon_screenshots). Nothing when the program is not built.
function(quillon_window_test PROGRAM)
  cmake_parse_arguments(QW "" "" "DEPENDS;SHOTS" ${ARGN})
  if(NOT TARGET ${PROGRAM})
    return()
  endif()
  if(QW_DEPENDS)
    add_dependencies(${PROGRAM} ${QW_DEPENDS})
  endif()
  if(TARGET qnui)
    add_dependencies(${PROGRAM} qnui)
  endif()
  set_tests_properties(${PROGRAM} PROPERTIES TIMEOUT 600
    ENVIRONMENT "QN_SOURCE_DIR=${PROJECT_SOURCE_DIR};QN_BINARY_DIR=${PROJECT_BINARY_DIR};QT_QPA_PLATFORM=offscreen")
  while(QW_SHOTS)
    list(POP_FRONT QW_SHOTS _name _filter)
    quillon_screenshots(${_name} ${PROGRAM} ${_filter})
  endwhile()
endfunction()
