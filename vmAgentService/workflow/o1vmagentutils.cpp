/*
 * Reads the Start menu shortcuts and writes them to a request body as a count, a list and a
 * digest. Both public functions run the same helper and differ only in the function name shown in
 * the log.
 */
#include "workflow/o1vmagentutils.h"

#include "o1log.h"
#include "o1shellutil.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

namespace {

QDebug debugFrom(const char *caller)
{
    // Built by hand so that the log context carries the caller's name instead of this helper's.
    return QMessageLogger(__FILE__, __LINE__, caller).debug(o1LogCategory(0));
}

}  // namespace

void O1VMAgentUtils::populateUpdateAppsList(QJsonObject &json)
{
    addStartMenuApps(json, Q_FUNC_INFO);
}

void O1VMAgentUtils::onUpdateAppsList(QJsonObject &json)
{
    addStartMenuApps(json, Q_FUNC_INFO);
}

void O1VMAgentUtils::addStartMenuApps(QJsonObject &json, const char *caller)
{
    QMap<QString, O1ShellUtil::ShortcutInfo> apps;
    O1ShellUtil::getStartMenuApps(apps);
    debugFrom(caller) << "Start menu apps will be added to the JSON";

    // The map iterates by name, which gives the server a stable order for the digest.
    QJsonArray applications;
    for (const O1ShellUtil::ShortcutInfo &app : std::as_const(apps)) {
        applications.append(QJsonObject{{QStringLiteral("appName"), app.name},
                                        {QStringLiteral("appPath"), app.targetPath},
                                        {QStringLiteral("appParameter"), app.targetParams}});
    }
    json.insert(QStringLiteral("applicationCount"), int(applications.size()));
    json.insert(QStringLiteral("applications"), applications);

    // Stays empty for an empty list, so the key is present either way.
    QString appsHash;
    if (!applications.isEmpty()) {
        debugFrom(caller) << "Adding hash of apps";
        // The digest covers this exact text, indentation included: another format would change the
        // hash of an unchanged list.
        const QByteArray listText = QJsonDocument(applications).toJson(QJsonDocument::Indented);
        appsHash = QString::fromLatin1(QCryptographicHash::hash(listText, QCryptographicHash::Md5).toHex());
    }
    json.insert(QStringLiteral("appsHash"), appsHash);
    debugFrom(caller) << "Done adding Start menu apps to the JSON";
}
