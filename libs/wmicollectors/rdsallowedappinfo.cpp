/*
 * Copies a published application's four texts between objects; the QObject base is set up anew or
 * left alone, because QObject itself cannot be copied.
 */
#include "rdsallowedappinfo.h"

RDSAllowedAppInfo::RDSAllowedAppInfo(QObject *parent)
    : QObject(parent)
{
}

RDSAllowedAppInfo::RDSAllowedAppInfo(const RDSAllowedAppInfo &other)
    : QObject(nullptr)
    , path(other.path)
    , alias(other.alias)
    , name(other.name)
    , commandLine(other.commandLine)
{
}

RDSAllowedAppInfo &RDSAllowedAppInfo::operator=(const RDSAllowedAppInfo &other)
{
    path = other.path;
    alias = other.alias;
    name = other.name;
    commandLine = other.commandLine;
    return *this;
}

RDSAllowedAppInfo::~RDSAllowedAppInfo() = default;
