/*
 * Sends one minidump with the machine's identity as form fields and acts on the outcome at once.
 * uploadAppCrash checks the service address, then the file and its size, gathers the fields and
 * hands the path to CrashReportTransport, which does the exchange. The dump is deleted in two
 * cases, when it is too large or when it was accepted; after other failures it stays for another
 * attempt.
 */
#include "uploadfile/o1sentrycrashuploader.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1loggableurl.h"
#include "o1log.h"
#include "o1networkaccessmanager.h"
#include "o1networkfacts.h"
#include "o1systeminfo.h"

#include "vplat/crashreporttransport.h"

#include <QFile>
#include <QUrl>
#include <QtDebug>

namespace {

// Larger dumps are deleted unsent.
constexpr qint64 MaxMinidumpSize = 20971520;
// The whole exchange with the service, sending and receiving.
constexpr int MinidumpUploadTimeoutMs = 30000;

// The agent's version in four parts, "3.8.1.2298" for "3.8.1(2298)".
QString releaseVersion()
{
    QString version = getAgentVersion();
    // For "3.8.1(2298)" the parenthesis is at index 5, so "3.8.1" is kept and the build number is
    // added after a dot. That number comes from getAgentBuildNumber, not from the parentheses. A
    // version without a parenthesis is returned unchanged.
    const int open = version.indexOf(QLatin1Char('('));
    if (open >= 0)
        version = version.left(open) + QLatin1Char('.') + getAgentBuildNumber();
    return version;
}

}  // namespace

O1SentryCrashUploader::O1SentryCrashUploader(QObject *parent)
    : QObject(parent)
{
}

O1SentryCrashUploader::~O1SentryCrashUploader()
{
    logDebug(0) << "O1SentryCrashUploader::~O1SentryCrashUploader";
}

QUrl O1SentryCrashUploader::getUploadUrl()
{
    return QUrl(getCrashUploadServiceUrl(), QUrl::TolerantMode);
}

bool O1SentryCrashUploader::uploadAppCrash(const QString &filePath)
{
    logDebug(0) << "O1SentryCrashUploader::uploadAppCrash";
    const QUrl url = getUploadUrl();
    // The service's key could not be read: the dump stays, and nothing is sent under the
    // built-in key in its place.
    if (url.isEmpty()) {
        logDebug(0) << "The crash service's key could not be read, the dump stays for a later upload" << filePath;
        return false;
    }
    QFile dump(filePath);
    // Opened only to prove that the dump is readable and to take its size. It is closed again at
    // once because the transport works from the path, and an open handle would block the removals
    // below on Windows.
    if (!dump.open(QIODevice::ReadOnly)) {
        logDebug(0) << "Failed to open file" << filePath;
        return false;
    }
    const qint64 size = dump.size();
    dump.close();
    // The limit is 20 MiB, and a dump of exactly that size is still sent. A larger one would fail
    // this test on each attempt, so it is removed.
    if (size > MaxMinidumpSize) {
        logDebug(0) << "Huge crash log/dump file. Upload not supported" << filePath;
        if (!QFile::remove(filePath))
            logDebug(0) << "Failed to delete file" << filePath;
        return false;
    }

    const QString computerName = O1SystemInfo::getFQDN();
    const QString macAddress = getMacAddress();
    const AgentModule::UploadIdentity identity = AgentModule::uploadIdentityOf(parent());
    qWarning() << "Crash dump found uploading it for analysis " << identity.adminEmail << " Mac Address:" << macAddress
               << " VM Name [" << identity.vmName << "]";

    // The crashed run's log stays in the Log folder, where the next log upload takes it.
    const QString crashLog = O1Log::instance()->getLogHandler()->getCrashLogFileName();
    // Neither a missing nor an unreadable crash log stops the upload; this block only writes to
    // the log.
    if (crashLog.isEmpty()) {
        qWarning() << "No .crash.log file found to send with the dump";
    } else {
        QFile file(crashLog);
        if (!file.open(QIODevice::ReadOnly))
            logDebug(0) << "Failed to open file" << crashLog << " .crash.log will not be sent with the dump";
    }

    // Sentry reads bracketed names as paths into the event, so "sentry[tags][email]" sets the tag
    // "email" and "sentry[release]" the release.
    const vplat::CrashReportTransport::Fields fields{
        {QStringLiteral("sentry[tags][email]"), identity.adminEmail},
        {QStringLiteral("sentry[tags][uuid]"), computerName},
        {QStringLiteral("sentry[tags][device_uuid]"), macAddress},
        {QStringLiteral("sentry[release]"), releaseVersion()},
        {QStringLiteral("package"), getCrashReportAppId()},
        {QStringLiteral("sentry[environment]"), QStringLiteral("production")}};
    // The query holds the service key: the log names the endpoint only.
    logDebug(0) << "Sending crash dump to " << o1LoggableUrl(url);
    // Starts at 0, so the failure message below has a defined value even if no response came.
    int responseCode = 0;
    if (vplat::CrashReportTransport::sendMultipart(url, fields, QStringLiteral("upload_file_minidump"), filePath,
                                                   O1NetworkAccessManager::transferTimeoutMs(MinidumpUploadTimeoutMs),
                                                   &responseCode)) {
        logDebug(0) << "Successfully sent Crash file " << filePath << " with response code: " << responseCode;
        // Removed only after acceptance, so a failed upload loses nothing. If the removal fails
        // the result is still true, because the dump has been delivered.
        if (!QFile::remove(filePath))
            logDebug(0) << "Failed to delete file" << filePath;
        return true;
    }
    logDebug(0) << "Failed to send Crash file " << filePath << " with response code: " << responseCode;
    return false;
}
