#pragma once

#include "vplat/codes.h"
#include "vplat/sim/simhost.h"

#include <QByteArray>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The entries the service-control stand-in journalled for one service and event, oldest first.
QList<QJsonObject> scmEvents(vplat::sim::SimHost &host, const QString &service, const QString &event);

// Each entry of a "processes" journal as one line: the program by its base name (system
// programs start by their full path) or, for checks of where a program lies, as started;
// then its arguments, blank-separated.
enum class ProgramName { Base, AsStarted };
QStringList startedCommandLines(const QList<QJsonObject> &processEntries, ProgramName name = ProgramName::Base);

// Writes script, a whole shell script, to path, runnable by its owner, makes it the service
// name of the current host and starts it; false when a step failed.
bool startScriptService(const QString &name, const QString &path, const QByteArray &script,
                        quint32 startType = vplat::ServiceAutoStart);
