#include "vplat/crashreporttransport.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"
#include "vplat/networkaccessmanager.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <memory>

namespace vplat {

namespace {

// A name inside a quoted header parameter: quotes and line breaks would end the
// parameter or the header, so they travel percent-encoded, as browsers send them.
QByteArray quotedParameter(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace('"', "%22");
    bytes.replace('\r', "%0D");
    bytes.replace('\n', "%0A");
    return bytes;
}

// The authorities the agent's HTTPS client trusts: the system's and those of the
// machine's LocalMachine\Root store.
QSslConfiguration trustedConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates() + configuration.caCertificates();
    const QString hostRoot = Host::instance().hostRoot();
    if (!hostRoot.isEmpty())
        authorities += CertificateStores(hostRoot).rootCertificates();
    configuration.setCaCertificates(authorities);
    return configuration;
}

}  // namespace

QByteArray CrashReportTransport::multipartBody(const QByteArray &boundary, const Fields &fields,
                                               const QString &fileFieldName, const QString &fileName,
                                               const QByteArray &fileBytes)
{
    const QByteArray delimiter = "--" + boundary + "\r\n";
    QByteArray body;
    body.reserve(fileBytes.size() + 1024);
    for (const auto &field : fields) {
        body += delimiter;
        body += "Content-Disposition: form-data; name=\"" + quotedParameter(field.first) + "\"\r\n\r\n";
        body += field.second.toUtf8() + "\r\n";
    }
    body += delimiter;
    body += "Content-Disposition: form-data; name=\"" + quotedParameter(fileFieldName) + "\"; filename=\""
            + quotedParameter(fileName) + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += fileBytes;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

bool CrashReportTransport::sendMultipart(const QUrl &url, const Fields &fields, const QString &fileFieldName,
                                         const QString &filePath, int timeoutMs, int *httpStatus,
                                         QByteArray *responseBody)
{
    int status = 0;
    if (httpStatus)
        *httpStatus = 0;
    QFile file(filePath);
    if (!url.isValid() || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    file.close();

    // The value cannot occur in a field: a boundary must not appear inside the body.
    const QByteArray boundary = "----VelmoraCrashReport" + QUuid::createUuid().toByteArray(QUuid::Id128);
    const QByteArray body = multipartBody(boundary, fields, fileFieldName, QFileInfo(filePath).fileName(), bytes);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=") + boundary);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray("Velmora Agent Crash Reporter"));
    request.setSslConfiguration(trustedConfiguration());
    request.setTransferTimeout(qMax(1, timeoutMs));

    // The exchange runs on a thread of its own, so the caller is blocked outright: none of
    // its queued work runs in a nested event loop while the upload is under way.
    QByteArray answer;
    std::unique_ptr<QThread> exchange(QThread::create([&] {
        NetworkAccessManager manager;
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QNetworkReply *reply = manager.post(request, body);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
        deadline.start(qMax(1, timeoutMs));
        if (!reply->isFinished())
            loop.exec();
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer = reply->readAll();
        delete reply;
    }));
    exchange->start();
    exchange->wait();

    if (httpStatus)
        *httpStatus = status;
    if (responseBody)
        *responseBody = answer;
    return status >= 200 && status < 300;
}

}  // namespace vplat
