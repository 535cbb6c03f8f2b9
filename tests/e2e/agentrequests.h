#pragma once

#include "installedagent.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>

// The bodies of the server's requests of that name, ordered by their "apiTimestamp".
inline QList<QJsonObject> requestBodies(InstalledAgent &agent, const QString &type)
{
    QList<QJsonObject> bodies;
    for (const QJsonObject &entry : agent.server().journalFor(type))
        bodies << QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
    std::stable_sort(bodies.begin(), bodies.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return a.value(QStringLiteral("apiTimestamp")).toString().toLongLong()
               < b.value(QStringLiteral("apiTimestamp")).toString().toLongLong();
    });
    return bodies;
}

// "action sessionId" of each session action on the agent's simulated host, in order.
inline QStringList wtsActions(InstalledAgent &agent)
{
    QStringList actions;
    for (const QJsonObject &entry : agent.host().journal().entries(QStringLiteral("wts")))
        actions << entry.value(QStringLiteral("action")).toString() + QLatin1Char(' ')
                       + QString::number(entry.value(QStringLiteral("sessionId")).toInteger());
    return actions;
}

// velmora-hostctl on the agent's simulated host; whether it succeeded.
inline bool hostctl(InstalledAgent &agent, const QStringList &arguments)
{
    return agent.install()
               .run(QStringLiteral("velmora-hostctl"),
                    QStringList{QStringLiteral("--root"), agent.install().hostRoot()} + arguments)
               .exitCode
           == 0;
}
