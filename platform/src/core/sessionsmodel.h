#pragma once

#include "vplat/remotedesktop.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <memory>

// The parsed content of a host's sessions.json, shared by the Remote Desktop and account
// facilities. A model is built once per version of the file and then looked up by id or
// SID, so that a caller asking about many sessions one by one does not scan the file each
// time.
namespace vplat::sessionsmodel {

struct Session {
    quint32 id = 0;
    int state = int(WtsActive);
    QString station;
    QString user;
    QString domain;
    QString initialProgram;
    WtsClientAddress client;
    // UTC milliseconds; 0 when the file has none (a zero FILETIME).
    qint64 logonMs = 0;
    qint64 connectMs = 0;
    qint64 disconnectMs = 0;
    qint64 lastInputMs = 0;
    QJsonObject perf;
    quint32 answer = 0;   // scripted answer to a waited-for message; 0: none
    QList<WtsProcessEntry> processes;

    bool hasUser() const { return !user.isEmpty(); }
};

struct User {
    QString sid;
    QString name;
    QString domain;
    QString upn;
};

struct Model {
    QList<Session> sessions;              // in file order
    QHash<quint32, qsizetype> sessionById;
    QList<User> users;
    QHash<QString, qsizetype> userBySid;
    QHash<QString, qsizetype> userByName;   // "domain\\name" in lower case

    const Session *session(quint32 id) const;
    const User *user(const QString &sid) const;
    // The SID of a session's user, from the users table by domain and name (without case).
    QString sidOf(const Session &session) const;
};

std::shared_ptr<const Model> load(const QString &hostRoot);

// The client address of a session row's "client": {"family": 2, "ipv4": "a.b.c.d"} or
// {"family": 23, "ipv6": "..."}.
WtsClientAddress clientFromJson(const QJsonObject &client);

}  // namespace vplat::sessionsmodel
