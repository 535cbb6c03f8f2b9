/*
 * Constructs and destroys the record; its texts start out empty.
 */
#include "rdsessions/o1processinfo.h"

O1ProcessInfo::O1ProcessInfo(QObject *parent)
    : QObject(parent)
{
}

O1ProcessInfo::~O1ProcessInfo() = default;
