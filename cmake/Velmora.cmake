# Helpers shared by every folder's CMakeLists.txt.

# velmora_add_executable(NAME SOURCES... [LIBS ...])
# An executable of the installation folder: built into bin/ and installed flat.
function(velmora_add_executable name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    install(TARGETS ${name} RUNTIME DESTINATION .)
endfunction()

# How long a test of each label may run before CTest stops it as hung, in seconds. The
# slowest test of a label takes under a third of this in the sanitizer build on two loaded
# cores; a hung test fails in minutes instead of holding the run for ten.
set(VELMORA_TEST_TIMEOUT_unit 120)
set(VELMORA_TEST_TIMEOUT_service 180)
set(VELMORA_TEST_TIMEOUT_e2e 240)
set(VELMORA_TEST_TIMEOUT_slow 600)

# velmora_add_tests(AREA area LIBS libs... TESTS tst_a.cpp label tst_b.cpp label ...)
# One executable per area (test_<area>); each tst_<name>.cpp is registered with CTest as
# "<area>/<name>" and runs alone (the executable takes the test's name as first argument),
# so ctest -j spreads the files of one area over the cores.
function(velmora_add_tests)
    cmake_parse_arguments(ARG "" "AREA" "LIBS;TESTS;SOURCES" ${ARGN})
    set(sources ${ARG_SOURCES})
    set(names)
    set(labels)
    list(LENGTH ARG_TESTS n)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
        math(EXPR j "${i} + 1")
        list(GET ARG_TESTS ${i} file)
        list(GET ARG_TESTS ${j} label)
        list(APPEND sources ${file})
        get_filename_component(base ${file} NAME_WE)
        string(REGEX REPLACE "^tst_" "" testname ${base})
        list(APPEND names ${testname})
        if(NOT DEFINED VELMORA_TEST_TIMEOUT_${label})
            message(FATAL_ERROR "${file}: unknown test label '${label}' (unit, service, e2e or slow)")
        endif()
        list(APPEND labels ${label})
    endforeach()
    set(target test_${ARG_AREA})
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE velmora_test_support Qt6::Test ${ARG_LIBS})
    # In a unity build every test file is an included file, where GCC takes a test class
    # with a member of a file-local fixture type for a linkage fault; here it is none.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    list(LENGTH names count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last})
        list(GET names ${i} testname)
        list(GET labels ${i} label)
        add_test(NAME ${ARG_AREA}/${testname} COMMAND ${target} ${testname})
        set_tests_properties(${ARG_AREA}/${testname} PROPERTIES
            LABELS ${label}
            TIMEOUT ${VELMORA_TEST_TIMEOUT_${label}}
            ENVIRONMENT "VELMORA_PLATFORM=simulated;QT_QPA_PLATFORM=offscreen")
    endforeach()
endfunction()
