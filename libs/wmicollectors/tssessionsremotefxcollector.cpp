#include "tssessionsremotefxcollector.h"

#include "vplat/errors.h"

#include <QtDebug>

namespace {

const QString kRemoteFxClass = QStringLiteral("Win32_PerfFormattedData_Counters_RemoteFXNetwork");

}  // namespace

TSSessionsRemoteFxCollector::TSSessionsRemoteFxCollector()
    : WMICollector(QStringLiteral("\\\\.\\root\\cimv2"))
{
}

TSSessionsRemoteFxCollector::~TSSessionsRemoteFxCollector()
{
    qDebug() << "TSSessionsRemoteFxCollector::~TSSessionsRemoteFxCollector";
    m_enum.release();
}

QList<QPair<QString, qint32 *>> TSSessionsRemoteFxCollector::handles()
{
    return {{QStringLiteral("Name"), &m_nameHandle},
            {QStringLiteral("CurrentTCPRTT"), &m_currentTCPRTTHandle},
            {QStringLiteral("CurrentUDPRTT"), &m_currentUDPRTTHandle},
            {QStringLiteral("CurrentTCPBandwidth"), &m_currentTCPBandwidthHandle},
            {QStringLiteral("CurrentUDPBandwidth"), &m_currentUDPBandwidthHandle},
            {QStringLiteral("TotalReceivedRate"), &m_totalReceivedRateHandle},
            {QStringLiteral("TotalSentRate"), &m_totalSentRateHandle},
            {QStringLiteral("TCPReceivedRate"), &m_tcpReceivedRateHandle},
            {QStringLiteral("TCPSentRate"), &m_tcpSentRateHandle},
            {QStringLiteral("UDPReceivedRate"), &m_udpReceivedRateHandle},
            {QStringLiteral("UDPSentRate"), &m_udpSentRateHandle},
            {QStringLiteral("LossRate"), &m_lossRateHandle},
            {QStringLiteral("RetransmissionRate"), &m_retransmissionRateHandle}};
}

bool TSSessionsRemoteFxCollector::initialize()
{
    qDebug() << "TSSessionsRemoteFxCollector::initialize";
    return isConnected() || initWMI();
}

void TSSessionsRemoteFxCollector::uninitialize()
{
    m_enum.release();
    m_enumId = 0;
    for (const auto &handle : handles())
        *handle.second = 0;
    WMICollector::uninitialize();
}

void TSSessionsRemoteFxCollector::resetSamples()
{
    m_sessions.clear();
}

void TSSessionsRemoteFxCollector::computeAverages()
{
}

vplat::HResult TSSessionsRemoteFxCollector::addObjectToRefresher()
{
    bool bound = true;
    for (const auto &handle : handles())
        bound = bound && *handle.second != 0;
    if (bound)
        return vplat::HrFalse;
    return addHiPerfEnum(kRemoteFxClass, handles(), &m_enum, &m_enumId, true);
}

bool TSSessionsRemoteFxCollector::CollectSample()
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
        SessionRemoteFxData data;
        readPropertyString(object, m_nameHandle, &data.name);
        readPropertyDWORD(object, m_currentTCPRTTHandle, &data.currentTCPRTT);
        readPropertyDWORD(object, m_currentUDPRTTHandle, &data.currentUDPRTT);
        readPropertyDWORD(object, m_currentTCPBandwidthHandle, &data.currentTCPBandwidth);
        readPropertyDWORD(object, m_currentUDPBandwidthHandle, &data.currentUDPBandwidth);
        readPropertyDWORD(object, m_totalReceivedRateHandle, &data.totalReceivedRate);
        readPropertyDWORD(object, m_totalSentRateHandle, &data.totalSentRate);
        readPropertyDWORD(object, m_tcpReceivedRateHandle, &data.tcpReceivedRate);
        readPropertyDWORD(object, m_tcpSentRateHandle, &data.tcpSentRate);
        readPropertyDWORD(object, m_udpReceivedRateHandle, &data.udpReceivedRate);
        readPropertyDWORD(object, m_udpSentRateHandle, &data.udpSentRate);
        readPropertyDWORD(object, m_lossRateHandle, &data.lossRate);
        readPropertyDWORD(object, m_retransmissionRateHandle, &data.retransmissionRate);
        m_sessions.insert(data.name, data);
    }
    return true;
}

void TSSessionsRemoteFxCollector::refresh()
{
    if (!hasRefresher())
        return;
    const vplat::HResult hr = m_refresher.refresh(0);
    if (vplat::failed(hr)) {
        qWarning().nospace() << "Operation " << "Refresh" << " Failed hr " << hr << "]";
        throw hr;
    }
}
