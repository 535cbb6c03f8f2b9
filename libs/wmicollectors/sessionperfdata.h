#pragma once

#include <QMetaType>
#include <QString>

// The system counters of one remote-desktop session's performance-counter instance.
struct SessionPerfData {
    quint32 handleCount = 0;
    quint32 pageFaultsPersec = 0;
    quint32 pageFileBytes = 0;
    quint32 percentProcessorTime = 0;
    quint32 percentUserTime = 0;
    quint32 threadCount = 0;
    QString name;
    quint32 privateBytes = 0;
};
Q_DECLARE_METATYPE(SessionPerfData)
