/*
 * Supplies the session-specific parts of a high-performance counter collector: the WMI class, the
 * properties to read and the way one instance becomes a SessionPerfData. handles pairs property
 * names with the members that receive their handles, and readInstance uses those members to read
 * values. The handles must therefore be bound before readInstance is called.
 */
#include "tssessionsperfcollector.h"

#include <QtDebug>

namespace {

const QString kTSSessionClass = QStringLiteral("Win32_PerfFormattedData_TermService_TerminalServicesSession");

}  // namespace

TSSessionsPerfCollector::TSSessionsPerfCollector()
    : HiPerfInstanceCollector(kTSSessionClass, false, false)
{
}

TSSessionsPerfCollector::~TSSessionsPerfCollector()
{
    qDebug() << "TSSessionsPerfCollector::~TSSessionsPerfCollector";
}

// Each pair carries the address of a member, so the list must not be used after this collector is
// gone. A property added here also needs its member and a read in readInstance.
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
    // An open connection is kept; only a missing one is set up.
    return isConnected() || initWMI();
}

SessionPerfData TSSessionsPerfCollector::readInstance(const vplat::WmiObjectAccess &object)
{
    SessionPerfData data;
    readPropertyString(object, m_nameHandle, &data.name);
    readPropertyDWORD(object, m_handleCountHandle, &data.handleCount);
    readPropertyDWORD(object, m_pageFaultsPersecHandle, &data.pageFaultsPersec);
    // The reader must match the width of the field: 5 GiB is 5368709120 bytes, above the 32-bit
    // limit of 4294967295.
    readPropertyQWORD(object, m_pageFileBytesHandle, &data.pageFileBytes);
    readPropertyQWORD(object, m_percentProcessorTimeHandle, &data.percentProcessorTime);
    readPropertyDWORD(object, m_percentUserTimeHandle, &data.percentUserTime);
    readPropertyDWORD(object, m_threadCountHandle, &data.threadCount);
    readPropertyQWORD(object, m_privateBytesHandle, &data.privateBytes);
    return data;
}
