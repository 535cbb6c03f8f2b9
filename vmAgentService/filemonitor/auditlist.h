#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// The audit files of one session, each a UTF-16 text of one event per line.
using AuditList = QList<QString>;
