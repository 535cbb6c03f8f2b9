/*
 * Builds the HTTP request that carries one log file: the file is checked, compressed in memory and
 * laid out behind the machine's identity fields as a multipart/form-data body. formUploadRequest
 * fills the caller's request and body and sends nothing itself; false means there is nothing fit
 * to send. Every part must follow a boundary line, which the method appends before it calls
 * appendField or writes the file part.
 */
#include "uploadfile/o1fileuploader.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "gzipcompressor.h"
#include "o1log.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QtDebug>

#include <new>

namespace {

// Larger files are neither read into memory nor sent.
constexpr qint64 MaxLogUploadSize = 67108864;

// Adds the part's header, the blank line and the UTF-8 value, but not the boundary. The name goes
// in unescaped, so it must hold no quote or line break.
void appendField(QByteArray &body, const char *name, const QString &value)
{
    body += "Content-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value.toUtf8();
    body += "\r\n";
}

}  // namespace

O1FileUploader::O1FileUploader(QObject *parent)
    : QObject(parent)
{
}

O1FileUploader::~O1FileUploader()
{
    logDebug(0) << "O1FileUploader::~O1FileUploader";
}

QUrl O1FileUploader::getUploadUrl()
{
    return QUrl(getLogUploadUrl(), QUrl::TolerantMode);
}

bool O1FileUploader::formUploadRequest(QNetworkRequest &request, QByteArray &body, const QString &filePath)
{
    if (filePath.isEmpty()) {
        qWarning() << "Empty file name for log upload, will not send upload request.";
        return false;
    }
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        logDebug(0) << "Failed to open file" << filePath;
        return false;
    }
    const qint64 size = file.size();
    if (size <= 0) {
        logDebug(0) << "Log file is empty " << filePath;
        return false;
    }
    const QString fileName = QFileInfo(filePath).fileName();
    // The limit is 64 MiB, and a file of exactly that size is still sent. A larger one is deleted,
    // after closing it, because Windows refuses to delete a file that is held open this way.
    if (size > MaxLogUploadSize) {
        logDebug(0) << "Huge crash log/dump file. Upload not supported" << fileName;
        file.close();
        if (!QFile::remove(filePath))
            logDebug(0) << "Failed to delete file" << fileName;
        return false;
    }

    const AgentModule::UploadIdentity identity = AgentModule::uploadIdentityOf(parent());

    // The boundary named here must match the body: its delimiters carry two dashes in front, and
    // the closing one two more behind.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=##UPLOADLOG##"));
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray("Velmora Agent"));
    request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);

    try {
        const QByteArray content = file.readAll();
        // readAll reports a failure only through error(). The test for empty content also covers a
        // file that was truncated after its size was taken.
        if (file.error() != QFileDevice::NoError || content.isEmpty()) {
            qWarning() << "Exception while reading log file" << filePath << file.errorString();
            return false;
        }
        file.close();
        // A file whose compression yields nothing stays for a later pass rather than
        // travelling as an empty part.
        const QByteArray compressed = GzipCompressor().gzipCompress(content);
        if (compressed.isEmpty()) {
            qWarning() << "Failed to compress log file" << filePath;
            return false;
        }

        // The 1024 bytes are room for fields and headers; longer values only cost another
        // allocation.
        body.reserve(body.size() + compressed.size() + 1024);
        body += UploadBoundaryLine;
        appendField(body, "registrationKey", identity.registrationKey);
        body += UploadBoundaryLine;
        appendField(body, "isTemplate", QStringLiteral("false"));
        body += UploadBoundaryLine;
        appendField(body, "AgentType", identity.agentType);
        body += UploadBoundaryLine;
        // Both paths leave a boundary line as the last thing written, so the file part can follow
        // directly.
        if (identity.multiUserHost) {
            appendField(body, "isRdPool", QStringLiteral("true"));
            body += UploadBoundaryLine;
        }
        body += "Content-Disposition: form-data; name=\"logFile\"; filename=\"" + fileName.toUtf8() + ".gzip\"\r\n";
        body += "Content-Type: content/unknown\r\n\r\n";
        body += compressed;
        body += "\r\n";
        body += UploadBoundaryLine;
        appendField(body, "email", identity.adminEmail);
        body += "--##UPLOADLOG##--\r\n";
    } catch (const std::bad_alloc &) {
        qWarning() << "Memory allocation error";
        return false;
    } catch (...) {
        qWarning() << "Excption ....";
        return false;
    }
    // Set last, because the length is that of the finished body; nothing may be appended
    // afterwards.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    return true;
}
