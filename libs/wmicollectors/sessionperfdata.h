#pragma once

#include <QMetaType>
#include <QString>

// The system counters of one remote-desktop session's performance-counter instance. The
// byte counts and the processor time are 64-bit counters of the class: a session past
// 4 GiB, or the processor time of a busy many-core host, does not fit 32 bits.
struct SessionPerfData {
    quint32 handleCount = 0;
    quint32 pageFaultsPersec = 0;
    quint64 pageFileBytes = 0;
    quint64 percentProcessorTime = 0;
    quint32 percentUserTime = 0;
    quint32 threadCount = 0;
    QString name;
    quint64 privateBytes = 0;
};
Q_DECLARE_METATYPE(SessionPerfData)
