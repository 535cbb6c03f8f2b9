# moc follows every #include it finds on its include path, down through the C and C++ standard
# libraries' headers, which hold nothing it reads: that walk was most of its time (a test file:
# 0.6 s, against 0.02 s without any folder) and most of a build whose compiles come from the
# cache. Our targets' moc runs through a wrapper that leaves out the compiler's own include
# folders and passes on every other (the project's and Qt's, whose metatype declarations moc
# does read), so that it writes what it wrote before.
option(VELMORA_MOC_SKIP_COMPILER_INCLUDES "Run moc without the compiler's own include folders" ON)

# velmora_moc_wrapper(DIR): every target with AUTOMOC below DIR runs moc through the wrapper.
function(velmora_moc_wrapper dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(automoc ${target} AUTOMOC)
        if(automoc)
            set_target_properties(${target} PROPERTIES AUTOMOC_EXECUTABLE "${VELMORA_MOC_WRAPPER}")
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        velmora_moc_wrapper(${subdir})
    endforeach()
endfunction()

if(VELMORA_MOC_SKIP_COMPILER_INCLUDES AND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    set(VELMORA_MOC_WRAPPER "${CMAKE_BINARY_DIR}/velmora-moc")
    set(skipped "")
    foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
        string(APPEND skipped "|-I'${dir}'")
    endforeach()
    string(SUBSTRING "${skipped}" 1 -1 skipped)
    # The for loop walks the arguments as they came while the set builds the list passed on.
    file(GENERATE OUTPUT "${VELMORA_MOC_WRAPPER}" CONTENT "#!/bin/sh
for arg do
    shift
    case $arg in
    ${skipped}) ;;
    *) set -- \"$@\" \"$arg\" ;;
    esac
done
exec '$<TARGET_FILE:Qt6::moc>' \"$@\"
"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    velmora_moc_wrapper(${PROJECT_SOURCE_DIR})
endif()
