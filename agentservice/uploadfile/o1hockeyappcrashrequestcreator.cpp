/*
 * Builds a crash report as one multipart body: identity values, the crash log where it can be
 * read, the dump itself and a text part describing the application and the machine.
 * formUploadRequest loads the files into memory and adds the parts through appendValue and
 * appendFile, which write their own boundary lines, so calls can simply follow one another. It
 * only forms the request; a dump within the size limit stays on disk whatever the result.
 */
#include "uploadfile/o1hockeyappcrashrequestcreator.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1networkfacts.h"
#include "o1systeminfo.h"

#include <QFile>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QtDebug>

namespace {

// 64 MiB; a dump of exactly this size is still accepted.
constexpr qint64 MaxCrashReportSize = 67108864;

void appendValue(QByteArray &body, const char *name, const QString &value)
{
    body += UploadBoundaryLine;
    body += "Content-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value.toUtf8();
    body += "\r\n\r\n";
}

// The path is sent whole as the file name, folders included. The content is appended as a
// QByteArray, so zero bytes inside a dump survive.
void appendFile(QByteArray &body, const char *name, const QString &path, const char *contentType,
                const QByteArray &bytes)
{
    body += UploadBoundaryLine;
    body += "Content-Disposition: form-data; name=\"";
    body += name;
    body += "\"; filename=\"" + path.toUtf8() + "\"; Content-Type: ";
    body += contentType;
    body += "\r\n\r\n";
    body += bytes;
    body += "\r\n\r\n";
}

}  // namespace

O1HockeyAppCrashRequestCreator::O1HockeyAppCrashRequestCreator(QObject *parent)
    : QObject(parent)
{
}

O1HockeyAppCrashRequestCreator::~O1HockeyAppCrashRequestCreator()
{
    logDebug(0) << "O1HockeyAppCrashRequestCreator::~O1HockeyAppCrashRequestCreator";
}

QUrl O1HockeyAppCrashRequestCreator::getUploadUrl()
{
    return QUrl(getCrashReportUploadUrl(), QUrl::TolerantMode);
}

bool O1HockeyAppCrashRequestCreator::formUploadRequest(QNetworkRequest &request, QByteArray &body,
                                                       const QString &filePath)
{
    logDebug(0) << "Going to form request for crash upload";
    QFile dump(filePath);
    if (!dump.open(QIODevice::ReadOnly)) {
        logDebug(0) << "Failed to open file" << filePath;
        return false;
    }
    if (dump.size() > MaxCrashReportSize) {
        logDebug(0) << "Huge crash log/dump file. Upload not supported" << filePath;
        // Closed before the removal, since Windows would refuse to delete the file while this
        // handle is open.
        dump.close();
        if (!QFile::remove(filePath))
            logDebug(0) << "Failed to delete file" << filePath;
        return false;
    }

    const QString computerName = O1SystemInfo::getFQDN();
    const QString macAddress = getMacAddress();
    const AgentModule::UploadIdentity identity = AgentModule::uploadIdentityOf(parent());
    qWarning() << "Crash dump found uploading it for analysis " << identity.adminEmail << " Mac Address:" << macAddress
               << " VM Name [" << identity.vmName << "]";

    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=##UPLOADLOG##"));

    // For the computer "pc1.example" and the VM name "vm-7" this gives "uuid:pc1.example VM
    // Name:vm-7"; when both names are equal, only "uuid:pc1.example" remains.
    QString userId = QStringLiteral("uuid:") + computerName;
    if (identity.vmName != computerName)
        userId += QStringLiteral(" VM Name:") + identity.vmName;

    // The path doubles as the flag for the attachments below: it is empty when there is no crash
    // log and cleared when the log can't be opened. The dump is sent in either case.
    QString crashLogPath = O1Log::instance()->getLogHandler()->getCrashLogFileName();
    QByteArray crashLog;
    if (crashLogPath.isEmpty()) {
        qWarning() << "No .crash.log file found to send with the dump";
    } else {
        logDebug(0) << "Sending " << crashLogPath << " with crash dump.";
        QFile file(crashLogPath);
        if (file.open(QIODevice::ReadOnly)) {
            // Decoding and encoding again replaces invalid UTF-8 sequences, so the text/plain part
            // is well-formed UTF-8 even if the log was cut off in the middle of a character.
            crashLog = QString::fromUtf8(file.readAll()).toUtf8();
        } else {
            logDebug(0) << "Failed to open file" << crashLogPath;
            crashLogPath.clear();
        }
    }

    // The dump is read before anything is appended, so a read error leaves the caller's body as it
    // was. The error has to be asked for, as readAll returns whatever it got.
    const QByteArray bytes = dump.readAll();
    if (dump.error() != QFileDevice::NoError) {
        logDebug(0) << "Failed to open file" << filePath << dump.errorString();
        return false;
    }
    dump.close();

    appendValue(body, "contact", identity.adminEmail);
    appendValue(body, "userID", userId);
    appendValue(body, "device_uuid", macAddress);
    // The same log goes out twice, under two field names.
    if (!crashLogPath.isEmpty()) {
        appendFile(body, "attachment1", crashLogPath, "text/plain", crashLog);
        appendFile(body, "description", crashLogPath, "text/plain", crashLog);
    }
    appendFile(body, "attachment0", filePath, "application/binary", bytes);

    const QString buildNumber = getAgentBuildNumber();
    qWarning() << "Crash dump will be uploaded for version " << buildNumber;
    // One reading serves both date and time below, so they can't fall on different sides of
    // midnight. Without a clock set, the system's local time is used.
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    // This part is composed here and not read from a file; the file name only labels it. A blank
    // line separates its header lines from the closing text.
    body += UploadBoundaryLine;
    body += "Content-Disposition: form-data; name=\"log\"; filename=\"log.fakestacktrace\"\r\n\r\n";
    body += "Package: " + getCrashReportAppId().toUtf8() + " \r\n";
    body += "Version: " + buildNumber.toUtf8() + "\r\n";
    body += "OS: Windows \r\n";
    body += "Manufacturer: " + QSysInfo::currentCpuArchitecture().toUtf8() + "; " + QSysInfo::kernelType().toUtf8()
            + "; " + QSysInfo::kernelVersion().toUtf8() + "\r\n";
    body += "Model: " + QSysInfo::prettyProductName().toUtf8() + "\r\n";
    body += "Date: " + now.date().toString(Qt::TextDate).toUtf8() + "  " + now.time().toString(Qt::TextDate).toUtf8()
            + "\r\n";
    body += "CrashReporter Key: " + macAddress.toUtf8() + "\r\n\r\n";
    body += "MinidumpContainer\r\n";
    body += "--##UPLOADLOG##--\r\n";

    // Taken once the closing boundary is in place, so that it covers the whole body.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    return true;
}
