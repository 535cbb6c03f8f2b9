/*
 * Opens the shared pause and resume store and converts lists of session ids to and from the JSON
 * kept in it: what shownIdsObject builds under a key, readShownIds finds again under the same key.
 */
#include "util/sessionpolicy.h"

#include "util/o1path.h"

#include "o1settingsstore.h"

#include <QJsonArray>
#include <QtDebug>

bool openPauseResumeStore(O1SettingsStore &store)
{
    // It only hands state over to the next start and keeps the shift: a damaged file must
    // not stop both for good.
    if (!store.setFile(O1Path::instance()->getPauseResumeSettingsStorePath(),
                       O1SettingsStore::DamagedFile::SetAside))
        qWarning() << "Failed to open pause resume settings file";
    // A setFile that fails is just logged; callers are told by readFailed() alone whether stored
    // content was left unread.
    return !store.readFailed();
}

QJsonObject shownIdsObject(const QString &key, const QList<int> &ids, const char *logText)
{
    QJsonObject object;
    if (ids.isEmpty())
        return object;
    QJsonArray array;
    for (int id : ids)
        array.append(id);
    logDebug(0).noquote() << logText << QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
    object.insert(key, array);
    return object;
}

QList<int> readShownIds(O1SettingsStore &store, const QString &key, const char *logText)
{
    const QString text = store.getValue(key, QString());
    logDebug(0).noquote() << logText << text;
    QList<int> ids;
    if (text.isEmpty())
        return ids;
    // Text that is no JSON gives an empty document and so an undefined value, which ends in an
    // empty list just like a missing key.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    const QJsonValue array = document.object().value(key);
    if (array.isUndefined() || array.isNull())
        return ids;
    for (const QJsonValue &id : array.toArray())
        ids.append(id.toInt());
    return ids;
}
