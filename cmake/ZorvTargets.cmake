# Helpers that give every folder the same shape: one static library per folder, built from
# every source file in it, and one test program per folder.

# zorv_folder_library(<target> [GUI] [RECURSE] [DEPS <targets...>])
# Builds a static library from the folder's *.cpp files. GUI libraries may use Qt Widgets;
# plain ones never see a Qt header.
function(zorv_folder_library target)
    cmake_parse_arguments(ARG "GUI;RECURSE" "" "DEPS;EXCLUDE" ${ARGN})
    if(ARG_RECURSE)
        file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    else()
        file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    endif()
    foreach(ex IN LISTS ARG_EXCLUDE)
        list(FILTER srcs EXCLUDE REGEX "${ex}")
    endforeach()
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} fmt::fmt Threads::Threads)
    if(ARG_GUI)
        set_target_properties(${target} PROPERTIES AUTOMOC ON)
        target_link_libraries(${target} PUBLIC Qt6::Widgets)
    endif()
endfunction()

# zorv_folder_tests(<name> DEPS <targets...>)
# One GoogleTest program from every *.cpp of the current test folder. Test suites whose name
# ends in "Interop" talk to an outside program or oracle and get the label interop; suites
# ending in "Gui" run widgets offscreen and get the label gui; all others are unit tests.
function(zorv_folder_tests name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT srcs)
        return() # the folder's first test has not been written yet
    endif()
    set(target ${name}_tests)
    add_executable(${target} ${srcs})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} zorv_test_support GTest::gmock GTest::gtest_main)
    # A test program speaks the languages as ZorvCapture does, from its catalogues.
    if(TARGET zorv_catalogues_ZorvCapture)
        target_link_libraries(${target} PRIVATE zorv_catalogues_ZorvCapture)
    endif()
    target_compile_definitions(${target} PRIVATE
        ZORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZORV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(env "QT_QPA_PLATFORM=offscreen")
    gtest_discover_tests(${target} TEST_FILTER "-*Interop.*:*Gui.*" DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS unit ENVIRONMENT "${env}")
    gtest_discover_tests(${target} TEST_FILTER "*Interop.*" DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS interop ENVIRONMENT "${env}")
    gtest_discover_tests(${target} TEST_FILTER "*Gui.*" DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS gui ENVIRONMENT "${env}")
endfunction()
