#pragma once

#include <QHostInfo>
#include <QString>
#include <QStringList>

// The machine's own network as the requests and the agent module ask about it.

// The machine's IPv4 addresses that are not loopback, in the platform's order.
QStringList getIPv4Addresses();

// The IPv4 addresses of the interface that routes to the looked-up host's first address;
// empty when there is none.
QStringList getInterfaceForHost(const QHostInfo &hostInfo);

// The hardware address of the first interface that is not loopback and has one.
QString getMacAddress();

bool isInternetConnected();
