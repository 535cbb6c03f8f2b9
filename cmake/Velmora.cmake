# Helpers shared by every folder's CMakeLists.txt.

# velmora_add_executable(NAME SOURCES... [LIBS ...])
# An executable of the installation folder: built into bin/ and installed flat.
function(velmora_add_executable name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    install(TARGETS ${name} RUNTIME DESTINATION .)
endfunction()

# velmora_cache_dir(VAR ENV_NAME NAME): the folder of a build cache shared by the clones of
# the machine: $ENV_NAME when the environment sets it, else NAME under
# ${XDG_CACHE_HOME:-~/.cache}.
function(velmora_cache_dir var env_name name)
    if(DEFINED ENV{${env_name}})
        set(dir "$ENV{${env_name}}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(dir "$ENV{XDG_CACHE_HOME}/${name}")
    else()
        set(dir "$ENV{HOME}/.cache/${name}")
    endif()
    set(${var} "${dir}" PARENT_SCOPE)
endfunction()

# How long a test may run before CTest stops it as hung, in seconds, by its label: unit
# 120, service 300 and end-to-end 360 in the default build; the sanitizers slow the agent
# down, so ASan+UBSan doubles each and ThreadSanitizer quadruples it. With the whole preset
# pinned to two cores beside a busy process on each, the slowest test of each label took
# a third of its limit or less: in the default build unit 31, service 87 (the upload
# controller) and end-to-end 112 s (the upgrade), under ASan+UBSan unit 78, service 159
# (provisioning) and end-to-end 182 s. The channel manager's tests are unit tests, in
# files of their own that each stay far within it (the longest about 20 s in the default
# build on four loaded cores, 80 s under ThreadSanitizer on a machine loaded far beyond
# its cores). A hung test still fails in minutes instead of holding the run for the whole of
# CI's time. The phase's first and last tests have limits of their own.
set(VELMORA_TEST_TIMEOUT_unit 120)
set(VELMORA_TEST_TIMEOUT_service 300)
set(VELMORA_TEST_TIMEOUT_e2e 360)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    set(velmora_timeout_factor 4)
elseif(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    set(velmora_timeout_factor 2)
else()
    set(velmora_timeout_factor 1)
endif()
foreach(label IN ITEMS unit service e2e)
    math(EXPR VELMORA_TEST_TIMEOUT_${label} "${VELMORA_TEST_TIMEOUT_${label}} * ${velmora_timeout_factor}")
endforeach()

# What a test of each label costs the machine, in hundredths of a core of the resource
# "cpu" that dev/run-tests.sh declares (a hundred a core the run may use), so that
# `ctest -j` keeps the cores busy without running more at once than they bear. The figures
# are a little under each label's measured average (CPU seconds over wall seconds of the
# test's whole process tree, every test alone beside five others): in the sanitizer build
# unit 0.76, service 0.82, end-to-end 0.85 of a core; in the others about 0.4 for each.
# A test waits on its timers, sockets and child programs for part of its time, so the
# averages overlap well: declaring the peaks instead left a two-core run idle a third of
# its time. The sanitizer build declares two thirds of its averages: its tests run beside
# the default tests (dev/run-tests.sh), and at the full averages a two-core run
# waited on its slowest end-to-end tests with a core idle.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    set(VELMORA_TEST_COST_unit 40)
    set(VELMORA_TEST_COST_service 45)
    set(VELMORA_TEST_COST_e2e 45)
else()
    set(VELMORA_TEST_COST_unit 30)
    set(VELMORA_TEST_COST_service 35)
    set(VELMORA_TEST_COST_e2e 35)
endif()
# The order CTest starts tests in when it has no timings of its own yet (a new build
# folder): the longest labels first, so that the run does not end on one long test with
# the other cores idle.
set(VELMORA_TEST_ORDER_unit 1)
set(VELMORA_TEST_ORDER_service 2)
set(VELMORA_TEST_ORDER_e2e 3)

# The phase's tests keep their temporary files in a folder of their own, so that its last
# test can tell what they left there from what other build folders' tests are doing.
if(NOT "$ENV{TMPDIR}" STREQUAL "")
    set(velmora_temp_base "$ENV{TMPDIR}")
else()
    set(velmora_temp_base /tmp)
endif()
string(SHA1 velmora_phase_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${velmora_phase_hash}" 0 12 velmora_phase_hash)
set(VELMORA_TEST_TMPDIR "${velmora_temp_base}/vtest-${velmora_phase_hash}")

# A sanitized phase's folder for the sanitizer reports of the processes its tests start
# (tests/support/sanitizerlogs.h); tests/CMakeLists.txt adds the tests that clear and read it.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    set(VELMORA_SANITIZER_LOGS "${CMAKE_BINARY_DIR}/Testing/sanitizer")
else()
    set(VELMORA_SANITIZER_LOGS "")
endif()

# Every test of a build folder belongs to its phase: the phase's first test clears the
# record of leftover processes and the phase's temporary folder, its last one fails when a
# test left a process running or a folder in that temporary folder. The variable marks
# every process the phase's tests start (tests/support/testprocesses.h).
function(velmora_add_phase_fixture)
    set(script ${PROJECT_SOURCE_DIR}/tests/support/leftovers.sh)
    add_test(NAME leftovers/begin COMMAND sh ${script} begin ${CMAKE_BINARY_DIR} ${VELMORA_TEST_TMPDIR})
    add_test(NAME leftovers/end COMMAND sh ${script} end ${CMAKE_BINARY_DIR} ${VELMORA_TEST_TMPDIR})
    set_tests_properties(leftovers/begin PROPERTIES FIXTURES_SETUP velmora_phase LABELS unit TIMEOUT 60)
    set_tests_properties(leftovers/end PROPERTIES FIXTURES_CLEANUP velmora_phase LABELS unit TIMEOUT 120)
endfunction()

# The properties every test of the phase shares. A test process ends itself at its
# deadline, counted from its start (tests/support/testdeadline.h): it names the test
# function it was in and prints the stack of every thread, and CTest, reading to the end
# once the test has exited, gets everything its output relay held. Between the deadline
# and the label's limit lie a fifth of the limit, and never less than 40 s: the room for
# the debugger (its first half) and for the relay to pass on what it held; the test is
# given the limit too, and keeps its end within it. gdb's stacks of the largest test
# program of each preset took up to 4.7 s on two cores beside a busy process on each, and
# on eight cores loaded to 30 up to 16 s (the default build), 15 s (AddressSanitizer) and
# 11 s (ThreadSanitizer): the 40 s leave it 20 s. The deadline still gives the slowest test
# of each label more than twice the time it took on two loaded cores (see the limits
# above). A crash has the same room for its stacks, from the crash. QtTest's own bound
# counts one test function from its start, which comes after the process's: at the
# deadline it would come a moment after it, in the middle of its report. It is there only
# to lift QtTest's default of five minutes a function (in the Qt we build with), which a
# data-driven end-to-end test under ThreadSanitizer comes near (about four): at the
# label's whole limit CTest's comes first.
# An optional third argument gives the test a limit of its own, in seconds of the default
# build (the sanitizer builds' factor applies), in place of its label's.
function(velmora_set_test_properties test label)
    if(ARGC GREATER 2)
        math(EXPR VELMORA_TEST_TIMEOUT_${label} "${ARGV2} * ${velmora_timeout_factor}")
    endif()
    math(EXPR room_ms "${VELMORA_TEST_TIMEOUT_${label}} * 200")
    if(room_ms LESS 40000)
        set(room_ms 40000)
    endif()
    math(EXPR deadline_ms "${VELMORA_TEST_TIMEOUT_${label}} * 1000 - ${room_ms}")
    # Without a deadline the test would run with neither its watch nor its crash's stacks.
    if(deadline_ms LESS_EQUAL 0)
        message(FATAL_ERROR "${test}: the limit of label '${label}', ${VELMORA_TEST_TIMEOUT_${label}} s, leaves "
            "no time before the ${room_ms} ms a test's end is given: a label's limit must be more than 40 s")
    endif()
    math(EXPR limit_ms "${VELMORA_TEST_TIMEOUT_${label}} * 1000")
    set_tests_properties(${test} PROPERTIES
        LABELS ${label}
        TIMEOUT ${VELMORA_TEST_TIMEOUT_${label}}
        RESOURCE_GROUPS "cpu:${VELMORA_TEST_COST_${label}}"
        COST ${VELMORA_TEST_ORDER_${label}}
        FIXTURES_REQUIRED velmora_phase
        ENVIRONMENT "VELMORA_PLATFORM=simulated;QT_QPA_PLATFORM=offscreen;VTEST_PHASE=${CMAKE_BINARY_DIR};TMPDIR=${VELMORA_TEST_TMPDIR};VTEST_SANITIZER_LOGS=${VELMORA_SANITIZER_LOGS};VTEST_DEADLINE_MS=${deadline_ms};VTEST_LIMIT_MS=${limit_ms};QTEST_FUNCTION_TIMEOUT=${limit_ms}")
endfunction()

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
            message(FATAL_ERROR "${file}: unknown test label '${label}' (unit, service or e2e)")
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
        velmora_set_test_properties(${ARG_AREA}/${testname} ${label})
    endforeach()
endfunction()
