/*
 * Declares the collector that reads one SessionPerfData per session instance, using property
 * handles instead of looking up names for each value.
 */
#pragma once

#include "hiperfinstancecollector.h"
#include "sessionperfdata.h"

// The Terminal Services counters of every remote-desktop session.
class TSSessionsPerfCollector : public HiPerfInstanceCollector<SessionPerfData> {
public:
    TSSessionsPerfCollector();
    ~TSSessionsPerfCollector() override;

    bool initialize() override;

protected:
    QList<QPair<QString, qint32 *>> handles() override;
    SessionPerfData readInstance(const vplat::WmiObjectAccess &object) override;

private:
    // Filled through the addresses that handles gives out; zero until a binding has set them.
    qint32 m_nameHandle = 0;
    qint32 m_pageFileBytesHandle = 0;
    qint32 m_handleCountHandle = 0;
    qint32 m_pageFaultsPersecHandle = 0;
    qint32 m_percentProcessorTimeHandle = 0;
    qint32 m_percentUserTimeHandle = 0;
    qint32 m_threadCountHandle = 0;
    qint32 m_privateBytesHandle = 0;
};
