#include "scmjournal.h"

QList<QJsonObject> scmEvents(vplat::sim::SimHost &host, const QString &service, const QString &event)
{
    QList<QJsonObject> found;
    const QList<QJsonObject> entries = host.journal().entries(QStringLiteral("scm"));
    for (const QJsonObject &entry : entries) {
        if (entry.value(QStringLiteral("service")).toString() == service
            && entry.value(QStringLiteral("event")).toString() == event)
            found << entry;
    }
    return found;
}
