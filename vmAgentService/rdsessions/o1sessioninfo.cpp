#include "rdsessions/o1sessioninfo.h"

O1SessionInfo::O1SessionInfo(QObject *parent)
    : QObject(parent)
{
}

O1SessionInfo::~O1SessionInfo() = default;
