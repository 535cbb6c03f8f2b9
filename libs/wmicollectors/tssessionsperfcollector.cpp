#include "tssessionsperfcollector.h"

#include "vplat/errors.h"

#include <QtDebug>

namespace {

const QString kTSSessionClass = QStringLiteral("Win32_PerfFormattedData_TermService_TerminalServicesSession");

}  // namespace

TSSessionsPerfCollector::TSSessionsPerfCollector()
    : WMICollector(QStringLiteral("\\\\.\\root\\cimv2"))
{
}

TSSessionsPerfCollector::~TSSessionsPerfCollector()
{
    qDebug() << "TSSessionsPerfCollector::~TSSessionsPerfCollector";
    m_enum.release();
}

QList<QPair<QString, qint32 *>> TSSessionsPerfCollector::handles()
{
    return {{QStringLiteral("Name"), &m_nameHandle},
            {QStringLiteral("PageFileBytes"), &m_pageFileBytesHandle},
            {QStringLiteral("HandleCount"), &m_handleCountHandle},
            {QStringLiteral("PageFaultsPersec"), &m_pageFaultsPersecHandle},
            {QStringLiteral("PercentProcessorTime"), &m_percentProcessorTimeHandle},
            {QStringLiteral("PercentUserTime"), &m_percentUserTimeHandle},
            {QStringLiteral("ThreadCount"), &m_threadCountHandle},
            {QStringLiteral("PrivateBytes"), &m_privateBytesHandle}};
}

bool TSSessionsPerfCollector::initialize()
{
    qDebug() << "TSSessionsPerfCollector::initialize";
    return isConnected() || initWMI();
}

void TSSessionsPerfCollector::uninitialize()
{
    m_enum.release();
    m_enumId = 0;
    for (const auto &handle : handles())
        *handle.second = 0;
    WMICollector::uninitialize();
}

void TSSessionsPerfCollector::resetSamples()
{
    m_sessions.clear();
}

void TSSessionsPerfCollector::computeAverages()
{
}

vplat::HResult TSSessionsPerfCollector::addObjectToRefresher()
{
    bool bound = true;
    for (const auto &handle : handles())
        bound = bound && *handle.second != 0;
    if (bound)
        return vplat::HrFalse;
    return addHiPerfEnum(kTSSessionClass, handles(), &m_enum, &m_enumId, false);
}

bool TSSessionsPerfCollector::CollectSample()
{
    const vplat::HResult hr = addObjectToRefresher();
    if (vplat::failed(hr)) {
        qWarning().nospace() << "AddObjectToRefresher failed [" << hr << "]";
        return false;
    }
    QList<vplat::WmiObjectAccess> objects;
    if (!refreshHiPerfObjects(m_enum, &objects))
        return false;
    for (const vplat::WmiObjectAccess &object : std::as_const(objects)) {
        SessionPerfData data;
        readPropertyString(object, m_nameHandle, &data.name);
        readPropertyDWORD(object, m_handleCountHandle, &data.handleCount);
        readPropertyDWORD(object, m_pageFaultsPersecHandle, &data.pageFaultsPersec);
        readPropertyQWORD(object, m_pageFileBytesHandle, &data.pageFileBytes);
        readPropertyQWORD(object, m_percentProcessorTimeHandle, &data.percentProcessorTime);
        readPropertyDWORD(object, m_percentUserTimeHandle, &data.percentUserTime);
        readPropertyDWORD(object, m_threadCountHandle, &data.threadCount);
        readPropertyQWORD(object, m_privateBytesHandle, &data.privateBytes);
        m_sessions.insert(data.name, data);
    }
    return true;
}

void TSSessionsPerfCollector::refresh()
{
    if (!hasRefresher())
        return;
    const vplat::HResult hr = m_refresher.refresh(0);
    if (vplat::failed(hr)) {
        qWarning().nospace() << "Operation " << "Refresh" << " Failed hr " << hr << "]";
        throw hr;
    }
}
