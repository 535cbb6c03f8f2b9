/*
 * Keeps a list of planned failures in a JSON state file under a host root, so that a test can make
 * a call fail, even one in another process. inject appends an entry; take looks for the first
 * entry that fits a call, lowers its count and hands back its code. The entries live in the file
 * and the object holds just the root, so separate Faults objects on one root see the same list.
 * Changes go through StateFiles::update, whose callback edits the state and returns false to give
 * the change up.
 */
#include "vplat/faults.h"

#include "vplat/statefiles.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QtDebug>

namespace vplat {

namespace {

const QString kFaults = QStringLiteral("faults");

// Each key in "match" must be among the call's arguments with the same text, case aside; arguments
// the entry does not name are ignored. With match {path: "/a"}, a call with path "/A" and size 5
// fits, and an empty match fits any arguments.
bool matches(const QJsonObject &fault, const QString &facility, const QString &operation,
             const QVariantMap &arguments)
{
    if (fault.value(QStringLiteral("facility")).toString().compare(facility, Qt::CaseInsensitive) != 0
        || fault.value(QStringLiteral("operation")).toString().compare(operation, Qt::CaseInsensitive) != 0)
        return false;
    const QJsonObject match = fault.value(QStringLiteral("match")).toObject();
    for (auto it = match.constBegin(); it != match.constEnd(); ++it) {
        const QString expected = it.value().toVariant().toString();
        const QVariant actual = arguments.value(it.key());
        // A key the call does not have gives an invalid variant, which would otherwise read as an
        // empty string and fit an expected "".
        if (!actual.isValid() || actual.toString().compare(expected, Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

// The oldest fitting entry wins, so entries for the same call strike in the order they were
// injected: code 5 with count 2, then code 32 with count 1, gives 5, 5, 32.
int findFault(const QJsonArray &faults, const QString &facility, const QString &operation,
              const QVariantMap &arguments)
{
    for (int i = 0; i < faults.size(); ++i) {
        if (matches(faults.at(i).toObject(), facility, operation, arguments))
            return i;
    }
    return -1;
}

}  // namespace

Faults::Faults(const QString &root)
    : m_root(root)
{
}

Faults Faults::ofEnvironmentRoot()
{
    const QString root = qEnvironmentVariable("VELMORA_HOST_ROOT");
    // An empty value stays empty, which take reads as "no faults"; resolving it would turn it into
    // the current folder.
    return Faults(root.isEmpty() ? root : QDir::cleanPath(QDir::current().absoluteFilePath(root)));
}

QString Faults::fileName()
{
    return QStringLiteral("faults.json");
}

bool Faults::inject(const QString &facility, const QString &operation, const QVariantMap &match, qint64 code,
                    int count)
{
    // An entry with count 0 would still strike once, as take hands out the code before it looks at
    // what is left.
    if (count < 1)
        return false;
    QJsonObject fault{{QStringLiteral("facility"), facility},
                      {QStringLiteral("operation"), operation},
                      {QStringLiteral("match"), QJsonObject::fromVariantMap(match)},
                      {QStringLiteral("code"), code},
                      {QStringLiteral("count"), count}};
    return StateFiles(m_root).update(fileName(), [&fault](QJsonObject &state) {
        QJsonArray faults = state.value(kFaults).toArray();
        faults.append(fault);
        state.insert(kFaults, faults);
        return true;
    });
}

std::optional<qint64> Faults::take(const QString &facility, const QString &operation, const QVariantMap &arguments)
{
    if (m_root.isEmpty())
        return std::nullopt;
    StateFiles state(m_root);
    // Most calls meet no fault: a cached read answers them without the lock.
    if (findFault(state.read(fileName()).value(kFaults).toArray(), facility, operation, arguments) < 0)
        return std::nullopt;
    std::optional<qint64> code;
    const bool stored = state.update(fileName(), [&](QJsonObject &object) {
        QJsonArray faults = object.value(kFaults).toArray();
        // Searched again in the state update passes in: the list may have changed since the read
        // above, so an index found there could point at another entry.
        const int index = findFault(faults, facility, operation, arguments);
        if (index < 0)
            return false;   // another process took the last one
        QJsonObject fault = faults.at(index).toObject();
        code = fault.value(QStringLiteral("code")).toInteger();
        // A count of 3 is stored as 2, then as 1, and the third take removes the entry. An entry
        // without a count strikes once.
        const int left = fault.value(QStringLiteral("count")).toInt(1) - 1;
        if (left > 0) {
            fault.insert(QStringLiteral("count"), left);
            faults.replace(index, fault);
        } else {
            faults.removeAt(index);
        }
        object.insert(kFaults, faults);
        return true;
    });
    // A fault whose count did not go down is not taken: it would strike more often than
    // the test asked for.
    if (!stored) {
        qWarning().noquote() << "platform: a fault of" << facility + QLatin1Char('/') + operation
                             << "was not taken: the faults' file was not written";
        return std::nullopt;
    }
    return code;
}

bool Faults::clear()
{
    // Under the lock, so that a take of another process sees all or none of them.
    return StateFiles(m_root).update(fileName(), [](QJsonObject &state) {
        state.insert(kFaults, QJsonArray());
        return true;
    });
}

int Faults::pending() const
{
    // Adds up the strikes left, not the entries: counts of 2 and 3 give 5.
    int total = 0;
    const QJsonArray faults = StateFiles(m_root).read(fileName()).value(kFaults).toArray();
    for (const QJsonValue &fault : faults)
        total += fault.toObject().value(QStringLiteral("count")).toInt(1);
    return total;
}

}  // namespace vplat
