/*
 * Supplies the parts of a high-performance counter collector that are specific to remote-display
 * connections. handles lists the properties of the class with the members that receive their
 * handles, and readInstance turns one instance into a SessionRemoteFxData through those members.
 * Binding has to come first, since the handles start at zero. Connecting is left to the inherited
 * initWMI.
 */
#include "tssessionsremotefxcollector.h"

#include <QtDebug>

namespace {

const QString kRemoteFxClass = QStringLiteral("Win32_PerfFormattedData_Counters_RemoteFXNetwork");

}  // namespace

TSSessionsRemoteFxCollector::TSSessionsRemoteFxCollector()
    : HiPerfInstanceCollector(kRemoteFxClass, true, true)
{
}

TSSessionsRemoteFxCollector::~TSSessionsRemoteFxCollector()
{
    qDebug() << "TSSessionsRemoteFxCollector::~TSSessionsRemoteFxCollector";
}

// The order of the pairs does not matter, because each name travels with the address of its own
// member. What matters is the pairing: a name next to the wrong member would put one counter's
// values into another field without any error. The addresses are valid only as long as this
// collector lives.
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
    // Does nothing when a connection is already open, so it can be called again without replacing
    // it.
    return isConnected() || initWMI();
}

// Builds a fresh value for each instance, so nothing carries over from the instance read before.
// The results of the single reads are not checked here; the fields start at zero and the name
// starts empty.
SessionRemoteFxData TSSessionsRemoteFxCollector::readInstance(const vplat::WmiObjectAccess &object)
{
    SessionRemoteFxData data;
    readPropertyString(object, m_nameHandle, &data.name);
    // All the counters of this class go into 32-bit fields, hence the DWORD reader throughout.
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
    return data;
}
