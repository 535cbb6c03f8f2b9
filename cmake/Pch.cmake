# Precompiled Qt headers, built once per preset and shared by every target of ours.
#
# A unity batch still parses the Qt headers itself, seconds of every batch; with the headers
# precompiled once, each batch starts from them instead. One set, of Qt Core alone: Qt Test's
# headers test macros that Qt gives every test folder its own value of (QT_TESTCASE_*DIR),
# so GCC would refuse a shared set holding them. A target whose flags do not fit the set
# (GCC checks) parses the headers as before; -Winvalid-pch shows which.

set(VELMORA_PCH_HEADERS
    <QByteArray> <QDateTime> <QDebug> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray>
    <QJsonDocument> <QJsonObject> <QJsonValue> <QList> <QMap> <QMutex> <QObject> <QPointer>
    <QString> <QStringList> <QThread> <QTimer> <QVariant>)

add_library(velmora_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/pch.cpp)
target_link_libraries(velmora_pch PRIVATE Qt6::Core)
target_precompile_headers(velmora_pch PRIVATE ${VELMORA_PCH_HEADERS})
set_target_properties(velmora_pch PROPERTIES UNITY_BUILD OFF)

# velmora_use_pch(DIR): every library and executable of ours below DIR reuses the set.
function(velmora_use_pch dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target STREQUAL "velmora_pch")
            continue()
        endif()
        target_precompile_headers(${target} REUSE_FROM velmora_pch)
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        velmora_use_pch(${subdir})
    endforeach()
endfunction()
