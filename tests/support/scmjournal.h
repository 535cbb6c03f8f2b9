#pragma once

#include "vplat/sim/simhost.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The entries the service-control stand-in journalled for one service and event, oldest first.
QList<QJsonObject> scmEvents(vplat::sim::SimHost &host, const QString &service, const QString &event);
