/*
 * Turns the sessions file of a host into an indexed model and keeps the latest model for each host
 * root. load reads the file, returns the cached model while the content is equal, and otherwise
 * has build parse the rows and fill the indexes. The indexes hold list positions, so the lists
 * must keep their order once built. Callers share a const model: one replaced in the cache lives
 * on until its last holder lets go, and the pointers from the lookups are good for just as long.
 */
#include "core/sessionsmodel.h"

#include "vplat/statefiles.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QMutex>

namespace vplat::sessionsmodel {

namespace {

// The snapshot is the content the model was built from. Both are replaced together, since
// comparing the snapshot is what tells whether the model is still current.
struct CachedModel {
    QJsonObject snapshot;
    std::shared_ptr<const Model> model;
};

// Guards the map in cache(), not the models, which nobody changes after build.
QMutex g_lock;
QHash<QString, CachedModel> &cache()
{
    static QHash<QString, CachedModel> models;
    return models;
}

// Building and looking up must both use this key. The backslash keeps the parts apart: "AB" with
// "c" gives "ab\c", while "A" with "bc" gives "a\bc".
QString nameKey(const QString &domain, const QString &name)
{
    return domain.toLower() + QLatin1Char('\\') + name.toLower();
}

// A missing, non-numeric or negative member gives 0, and a fraction is cut off: 3.7 gives 3. Being
// read as a double, a value is exact up to 2^53.
quint64 unsignedOf(const QJsonObject &object, const char *member)
{
    const double value = object.value(QLatin1String(member)).toDouble(0);
    return value > 0 ? quint64(value) : 0;
}

WtsProcessEntry processFromJson(quint32 sessionId, const QJsonObject &row)
{
    WtsProcessEntry entry;
    entry.sessionId = sessionId;
    entry.processId = quint32(unsignedOf(row, "pid"));
    entry.imageName = row.value(QLatin1String("image")).toString();
    entry.userSid = row.value(QLatin1String("sid")).toString();
    entry.threadCount = quint32(unsignedOf(row, "threads"));
    entry.handleCount = quint32(unsignedOf(row, "handles"));
    entry.workingSet = unsignedOf(row, "workingSet");
    // A peak is never below the current value: a row with a working set of 500 and no peak gets a
    // peak of 500.
    entry.peakWorkingSet = qMax(entry.workingSet, unsignedOf(row, "peakWorkingSet"));
    entry.pagefileUsage = unsignedOf(row, "pagefile");
    entry.peakPagefileUsage = qMax(entry.pagefileUsage, unsignedOf(row, "peakPagefile"));
    entry.userTime = qint64(unsignedOf(row, "userTime"));
    entry.kernelTime = qint64(unsignedOf(row, "kernelTime"));
    return entry;
}

Session sessionFromJson(const QJsonObject &row)
{
    Session session;
    session.id = quint32(unsignedOf(row, "id"));
    session.state = row.value(QLatin1String("state")).toInt(int(WtsActive));
    session.station = row.value(QLatin1String("station")).toString();
    session.user = row.value(QLatin1String("user")).toString();
    session.domain = row.value(QLatin1String("domain")).toString();
    session.initialProgram = row.value(QLatin1String("initialProgram")).toString();
    session.client = clientFromJson(row.value(QLatin1String("client")).toObject());
    session.logonMs = qint64(row.value(QLatin1String("logonMs")).toDouble(0));
    session.connectMs = qint64(row.value(QLatin1String("connectMs")).toDouble(0));
    session.disconnectMs = qint64(row.value(QLatin1String("disconnectMs")).toDouble(0));
    session.lastInputMs = qint64(row.value(QLatin1String("lastInputMs")).toDouble(0));
    session.perf = row.value(QLatin1String("perf")).toObject();
    session.answer = quint32(unsignedOf(row, "answer"));
    const QJsonArray processes = row.value(QLatin1String("processes")).toArray();
    session.processes.reserve(processes.size());
    // Processes take their session id from the enclosing row, so a process row needs none.
    for (const QJsonValue &process : processes)
        session.processes.append(processFromJson(session.id, process.toObject()));
    return session;
}

std::shared_ptr<const Model> build(const QJsonObject &file)
{
    auto model = std::make_shared<Model>();
    const QJsonArray sessions = file.value(QLatin1String("sessions")).toArray();
    model->sessions.reserve(sessions.size());
    for (const QJsonValue &row : sessions) {
        Session session = sessionFromJson(row.toObject());
        // A later row of the same id would be unreachable: the first one counts.
        if (model->sessionById.contains(session.id))
            continue;
        // Taken before the append, the list size is the position the session is about to get.
        model->sessionById.insert(session.id, model->sessions.size());
        model->sessions.append(std::move(session));
    }
    const QJsonArray users = file.value(QLatin1String("users")).toArray();
    for (const QJsonValue &value : users) {
        const QJsonObject row = value.toObject();
        User user{row.value(QLatin1String("sid")).toString(), row.value(QLatin1String("name")).toString(),
                  row.value(QLatin1String("domain")).toString(), row.value(QLatin1String("upn")).toString()};
        const qsizetype index = model->users.size();
        // Each user stays in the list, but only the first of a SID or name is indexed. A row
        // without a SID can still be found by name, and sidOf then returns an empty string.
        if (!user.sid.isEmpty() && !model->userBySid.contains(user.sid))
            model->userBySid.insert(user.sid, index);
        const QString key = nameKey(user.domain, user.name);
        if (!model->userByName.contains(key))
            model->userByName.insert(key, index);
        model->users.append(std::move(user));
    }
    return model;
}

}  // namespace

const Session *Model::session(quint32 id) const
{
    const auto it = sessionById.constFind(id);
    return it == sessionById.cend() ? nullptr : &sessions.at(*it);
}

const User *Model::user(const QString &sid) const
{
    const auto it = userBySid.constFind(sid);
    return it == userBySid.cend() ? nullptr : &users.at(*it);
}

QString Model::sidOf(const Session &session) const
{
    const auto it = userByName.constFind(nameKey(session.domain, session.user));
    return it == userByName.cend() ? QString() : users.at(*it).sid;
}

std::shared_ptr<const Model> load(const QString &hostRoot)
{
    // Read before the lock is taken, so file access does not hold up lookups for other hosts.
    const QJsonObject file = StateFiles(hostRoot).read(RemoteDesktop::fileName());
    QMutexLocker lock(&g_lock);
    auto it = cache().find(hostRoot);
    // An unchanged file is the very object the cache holds, which compares at once.
    if (it != cache().end() && it->snapshot == file)
        return it->model;
    // Building may take a while and runs unlocked. Two threads may then build the same content;
    // each returns its own complete model and the later insert stays in the cache.
    lock.unlock();
    std::shared_ptr<const Model> model = build(file);
    lock.relock();
    cache().insert(hostRoot, CachedModel{file, model});
    return model;
}

WtsClientAddress clientFromJson(const QJsonObject &client)
{
    WtsClientAddress address;
    address.addressFamily = quint32(client.value(QLatin1String("family")).toInt(int(AfUnspec)));
    if (address.addressFamily == AfInet) {
        const QHostAddress ip(client.value(QLatin1String("ipv4")).toString());
        const quint32 value = ip.toIPv4Address();
        for (int i = 0; i < 4; ++i)
            address.address[2 + i] = char((value >> (24 - 8 * i)) & 0xFF);
    } else if (address.addressFamily == AfInet6) {
        // Unlike the IPv4 form, these 16 bytes start at index 0.
        const Q_IPV6ADDR ip = QHostAddress(client.value(QLatin1String("ipv6")).toString()).toIPv6Address();
        for (int i = 0; i < 16; ++i)
            address.address[i] = char(ip[i]);
    }
    return address;
}

}  // namespace vplat::sessionsmodel
