#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// A running network card of the simulated machine (network.json), index 2, "eth0", with
// one IPv4 address in a /24 when ipv4 is given.
inline QJsonObject simulatedNetworkCard(const QString &mac, const QString &ipv4 = QString())
{
    QJsonObject card{{QStringLiteral("index"), 2},
                     {QStringLiteral("name"), QStringLiteral("eth0")},
                     {QStringLiteral("hardwareAddress"), mac},
                     {QStringLiteral("up"), true},
                     {QStringLiteral("running"), true}};
    if (!ipv4.isEmpty()) {
        card.insert(QStringLiteral("addresses"),
                    QJsonArray{QJsonObject{{QStringLiteral("ip"), ipv4}, {QStringLiteral("prefixLength"), 24}}});
    }
    return card;
}

// A virtual desktop's network.json: that card with the address and the default route over it.
inline QJsonObject simulatedVMNetwork(const QString &mac, const QString &ipv4)
{
    const QJsonObject route{{QStringLiteral("destination"), QStringLiteral("0.0.0.0")},
                            {QStringLiteral("prefixLength"), 0},
                            {QStringLiteral("ifIndex"), 2}};
    return QJsonObject{{QStringLiteral("interfaces"), QJsonArray{simulatedNetworkCard(mac, ipv4)}},
                       {QStringLiteral("routes"), QJsonArray{route}}};
}
