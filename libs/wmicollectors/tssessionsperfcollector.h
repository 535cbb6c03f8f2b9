#pragma once

#include "sessionperfdata.h"
#include "wmicollector.h"

#include <QMap>
#include <QString>

// The Terminal Services counters of every remote-desktop session, through a
// high-performance enumerator: each sample updates the record of each instance by its
// name; instances that went away keep their last record until resetSamples().
class TSSessionsPerfCollector : public WMICollector {
public:
    TSSessionsPerfCollector();
    ~TSSessionsPerfCollector() override;

    bool initialize() override;
    void uninitialize() override;
    void resetSamples() override;
    bool CollectSample() override;
    void computeAverages() override;

    vplat::HResult addObjectToRefresher();
    // Refreshes outside a sample; a failure is thrown as vplat::HResult.
    void refresh();

    QMap<QString, SessionPerfData> sessions() const { return m_sessions; }

private:
    QList<QPair<QString, qint32 *>> handles();

    qint32 m_nameHandle = 0;
    qint32 m_pageFileBytesHandle = 0;
    qint32 m_handleCountHandle = 0;
    qint32 m_pageFaultsPersecHandle = 0;
    qint32 m_percentProcessorTimeHandle = 0;
    qint32 m_percentUserTimeHandle = 0;
    qint32 m_threadCountHandle = 0;
    qint32 m_privateBytesHandle = 0;
    QMap<QString, SessionPerfData> m_sessions;
    vplat::WmiHiPerfEnum m_enum;
    qint32 m_enumId = 0;
};
