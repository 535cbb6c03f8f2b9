// The registry, set-up state, command and file helpers of O1AgentUtils.
#include "util/o1util.h"

#include "o1log.h"
#include "util/o1path.h"

#include "vplat/childprograms.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/registry.h"
#include "vplat/registrysettings.h"
#include "vplat/timescale.h"

#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <QtDebug>

namespace {

constexpr int RegistryOpenAttempts = 5;
constexpr int GracefulQueryWaitMs = 30000;

const QString kSetupStateKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State");
const QString kShutdownQuery =
    QStringLiteral("get-winevent -FilterHashtable @{Logname='System';ID='41','6008'; StartTime =(Get-Date -Date "
                   "'%1') }  -MaxEvents 1");
// What get-winevent writes to its error channel when nothing matched: the usual answer.
const QString kNoEventsText = QStringLiteral("No events were found that match the specified selection criteria");

}  // namespace

bool O1AgentUtils::RegDelnodeRecurse(vplat::RegRoot root, const QString &subKey)
{
    QString prefix = subKey;
    if (!prefix.endsWith(QLatin1Char('\\')))
        prefix += QLatin1Char('\\');
    vplat::Registry registry = vplat::Host::instance().registry();
    vplat::RegKey key;
    int attempt = 0;
    for (;;) {
        const vplat::Win32Error opened = registry.openKey(root, subKey, vplat::KeyAllAccess, &key);
        if (opened == vplat::ErrorSuccess)
            break;
        if (opened != vplat::ErrorFileNotFound)
            return false;
        qWarning().noquote() << "Subkey: " + subKey + " not found Retry : " << attempt;
        if (++attempt >= RegistryOpenAttempts) {
            qWarning().noquote() << "Subkey: " + subKey + " failed to open Retry : " << RegistryOpenAttempts;
            return false;
        }
    }
    QStringList children;
    QString name;
    for (quint32 index = 0; registry.enumKey(key, index, &name) == vplat::ErrorSuccess; ++index)
        children << prefix + name;
    if (!children.isEmpty()) {
        logDebug(0) << "Got " << children.size() << " subkeys";
        for (auto it = children.crbegin(); it != children.crend(); ++it)
            RegDelnodeRecurse(root, *it);
    }
    registry.closeKey(key);
    logDebug(0) << "Final RegDelKey: " << subKey;
    return registry.deleteKey(root, subKey) == vplat::ErrorSuccess;
}

bool O1AgentUtils::isSysprepComplete()
{
    const QString state =
        vplat::RegistrySettings(kSetupStateKey).value(QStringLiteral("ImageState"), QString()).toString();
    qWarning() << "Sysprep state: " << state;
    return state == QLatin1String("IMAGE_STATE_COMPLETE");
}

bool O1AgentUtils::o1RegisterDNS()
{
    if (vplat::Host::instance().programs().startDetached(
            vplat::Host::instance().files().systemFolder() + QStringLiteral("\\ipconfig.exe"),
            {QStringLiteral("/registerdns")})) {
        qWarning() << "ipconfig command has been started.";
        return true;
    }
    qWarning() << "Failed to start the ipconfig command";
    return false;
}

bool O1AgentUtils::osShutdownGraceful(QString dateText)
{
    logDebug(0) << "O1AgentUtils::osShutdownGraceful";
    // The date sits inside a single-quoted literal of the query: a quote in it is doubled.
    dateText.replace(QLatin1Char('\''), QStringLiteral("''"));
    // The query blocks its caller with its bound: the service's stop is handled on a thread
    // of its own, and serving events here would let a stop or a second report run in the
    // middle of this caller's step.
    QProcess process;
    vplat::Host::instance().programs().start(
        process, vplat::Host::instance().files().systemFolder() + QStringLiteral("\\powershell.exe"),
        {kShutdownQuery.arg(dateText)});
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
        qWarning() << "Failed to start powershell.exe for the shutdown query";
        return false;
    }
    if (!process.waitForFinished(vplat::scaledMs(GracefulQueryWaitMs))) {
        qWarning() << "Wait Failed";
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(1000);
        }
        return false;
    }
    const QString output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    const QString errors = QString::fromUtf8(process.readAllStandardError()).trimmed();
    // Any complaint but "no events" means the query did not run: that says nothing of a
    // graceful shutdown.
    if (!errors.isEmpty() && !errors.contains(kNoEventsText)) {
        qWarning().noquote() << "Shutdown query error output: " + errors;
        return false;
    }
    if (output.isEmpty()) {
        logDebug(0) << "No Event Returned: The shutdown was graceful";
        return true;
    }
    logDebug(0) << "Shutdown was Ungraceful";
    logDebug(0) << "Event Returned: " << output;
    return false;
}

QString O1AgentUtils::createConfigFile(const QString &configuration)
{
    if (configuration.isEmpty()) {
        qWarning() << "Empty configuration passed, will not be saved to file";
        return QString();
    }
    const QString folder = O1Path::instance()->getDownloadPath();
    const QString path = folder.isEmpty()
                             ? QString()
                             : vplat::Host::instance().files().createTempFile(folder, QStringLiteral("Cnfg"));
    if (path.isEmpty()) {
        qWarning() << "Failed to create temp file name " << 0;
        return QString();
    }
    logDebug(0) << "Temp Config File Path : " << path;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
        qWarning() << "Failed to open Config file";
        // An empty file is no configuration: nobody is to find it and read it as one.
        QFile::remove(path);
        return QString();
    }
    QTextStream stream(&file);
    stream.setEncoding(QStringConverter::Utf8);
    stream << configuration;
    stream.flush();
    const bool written = stream.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        qWarning() << "Failed to write Config file";
        QFile::remove(path);
        return QString();
    }
    return path;
}
