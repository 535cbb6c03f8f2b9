#pragma once

#include <QMetaType>
#include <QString>

// The remote-display network counters of one connection's performance-counter instance.
// currentTCPBandwidth and currentUDPBandwidth are the bandwidths the connection has
// available; the rate counters carry what it uses.
struct SessionRemoteFxData {
    quint32 currentTCPRTT = 0;
    quint32 currentUDPRTT = 0;
    quint32 currentTCPBandwidth = 0;
    quint32 currentUDPBandwidth = 0;
    quint32 totalReceivedRate = 0;
    quint32 totalSentRate = 0;
    quint32 tcpReceivedRate = 0;
    quint32 tcpSentRate = 0;
    quint32 udpReceivedRate = 0;
    quint32 udpSentRate = 0;
    quint32 lossRate = 0;
    quint32 retransmissionRate = 0;
    QString name;
};
Q_DECLARE_METATYPE(SessionRemoteFxData)
