#pragma once

#include "sessionperfdata.h"
#include "sessionremotefxdata.h"

#include <QMap>
#include <QMetaType>
#include <QString>

// One batch of session counters: sample time (UTC milliseconds since the epoch) to the
// records of that sample by performance-counter instance name.
using TimestampedSessionPerfData = QMap<qint64, QMap<QString, SessionPerfData>>;
using TimestampedSessionRemoteFxData = QMap<qint64, QMap<QString, SessionRemoteFxData>>;
