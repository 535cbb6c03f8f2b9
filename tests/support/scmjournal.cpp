/*
 * Turns journal entries of the simulated host into lists a test can compare, and sets up a shell
 * script as a running service. Both readers keep the journal's order and return an empty list when
 * nothing matches.
 */
#include "scmjournal.h"

#include "testfiles.h"

#include "vplat/host.h"
#include "vplat/scm.h"

#include <QJsonArray>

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

QStringList startedCommandLines(const QList<QJsonObject> &processEntries, ProgramName name)
{
    QStringList started;
    for (const QJsonObject &entry : processEntries) {
        const QString program = entry.value(QStringLiteral("program")).toString();
        // Either separator may end the folder: /bin/sh gives 4, so the base name starts at 5.
        // Without a separator both searches give -1, and mid(0) keeps the whole name.
        const qsizetype folderEnd = qMax(program.lastIndexOf(QLatin1Char('\\')), program.lastIndexOf(QLatin1Char('/')));
        QStringList words{name == ProgramName::Base ? program.mid(folderEnd + 1) : program};
        for (const QJsonValue &argument : entry.value(QStringLiteral("arguments")).toArray())
            words << argument.toString();
        // Words are joined without quoting, so an argument that holds a blank looks like two.
        started << words.join(QLatin1Char(' '));
    }
    return started;
}

bool startScriptService(const QString &name, const QString &path, const QByteArray &script, quint32 startType)
{
    // Written first, so a failed write leaves no service behind.
    if (!writeExecutable(path, script))
        return false;
    vplat::ServiceControl &services = vplat::Host::instance().services();
    vplat::ServiceConfig config;
    config.name = name;
    config.displayName = name;
    config.binaryPath = path;
    config.startType = startType;
    const vplat::ServiceHandle service =
        services.createService(services.openManager(vplat::ScManagerAllAccess), config, vplat::ServiceAllAccess);
    return service.isValid() && services.start(service, {});
}
