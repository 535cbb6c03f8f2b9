/*
 * Gives each event the type StartType, 1100, which lies in Qt's range for custom events (1000 to
 * 65535).
 */
#include "qserviceevent.h"

QServiceEvent::QServiceEvent(const QStringList &parameters)
    : QEvent(QEvent::Type(StartType))
    , m_parameters(parameters)
{
}

QServiceEvent::~QServiceEvent() = default;
