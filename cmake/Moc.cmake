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

# The wrapper also keeps moc's outputs in a cache outside the clone (cmake/moc-wrapper.sh.in
# says when one is reused), in ${XDG_CACHE_HOME:-~/.cache}/velmora-moc or
# $VELMORA_MOC_CACHE_DIR (empty: no cache), read when the build folder is configured: a new
# clone's moc steps then cost what its compiles cost through ccache.
option(VELMORA_MOC_CACHE "Keep moc's outputs in a cache shared by the clones" ON)

if(VELMORA_MOC_SKIP_COMPILER_INCLUDES AND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    set(VELMORA_MOC_WRAPPER "${CMAKE_BINARY_DIR}/velmora-moc")
    set(VELMORA_MOC_SKIPPED "")
    foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
        string(APPEND VELMORA_MOC_SKIPPED "|-I'${dir}'")
    endforeach()
    string(SUBSTRING "${VELMORA_MOC_SKIPPED}" 1 -1 VELMORA_MOC_SKIPPED)
    set(VELMORA_MOC_CACHE_DIR "")
    get_target_property(moc_location Qt6::moc LOCATION)
    if(VELMORA_MOC_CACHE AND EXISTS "${moc_location}")
        file(SHA1 "${moc_location}" VELMORA_MOC_SHA1)
        velmora_cache_dir(VELMORA_MOC_CACHE_DIR VELMORA_MOC_CACHE_DIR velmora-moc)
    endif()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/moc-wrapper.sh.in ${CMAKE_BINARY_DIR}/velmora-moc.in @ONLY)
    file(GENERATE OUTPUT "${VELMORA_MOC_WRAPPER}" INPUT "${CMAKE_BINARY_DIR}/velmora-moc.in"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    velmora_moc_wrapper(${PROJECT_SOURCE_DIR})
endif()
