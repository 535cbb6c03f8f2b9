# A GCC build with AddressSanitizer and UndefinedBehaviorSanitizer links into every
# executable the object that sends UBSan's reports where its options say
# (sanitizer/ubsanreportpath.cpp): without it, a program's undefined behaviour is reported
# on its stderr whatever log_path says, and a process a test starts writes it to a console
# log or a pipe that no check reads. Included before the first target.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address"
   AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
    add_library(velmora_ubsan_report_path OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer/ubsanreportpath.cpp)
    set_target_properties(velmora_ubsan_report_path PROPERTIES AUTOMOC OFF UNITY_BUILD OFF)
    target_link_libraries(velmora_ubsan_report_path PUBLIC ${CMAKE_DL_LIBS})
    link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:velmora_ubsan_report_path>")
endif()

# The simulated machine's own programs end without LeakSanitizer's check
# (sanitizer/noleakcheck.cpp); platform/CMakeLists.txt links it into them.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
    add_library(velmora_no_leak_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer/noleakcheck.cpp)
    set_target_properties(velmora_no_leak_check PROPERTIES AUTOMOC OFF UNITY_BUILD OFF)
endif()
