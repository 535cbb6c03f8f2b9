#pragma once

#include "vplat/sim/simhost.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The entries the service-control stand-in journalled for one service and event, oldest first.
QList<QJsonObject> scmEvents(vplat::sim::SimHost &host, const QString &service, const QString &event);

// Each entry of a "processes" journal as one line: the program by its base name (system
// programs start by their full path), then its arguments, blank-separated.
QStringList startedCommandLines(const QList<QJsonObject> &processEntries);
