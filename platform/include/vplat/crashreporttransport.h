#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace vplat {

// The crash-report service's multipart upload: form fields and one file field posted in
// one request, on the caller's thread, which it blocks until the exchange ends or the
// time runs out. TLS trusts what the agent's HTTPS client trusts: the system's
// authorities and the machine's LocalMachine\Root store.
class CrashReportTransport {
public:
    using Fields = QList<QPair<QString, QString>>;  // name, value; sent in this order

    // Posts fields, then the file under fileFieldName, as multipart/form-data. True when
    // the service answered 2xx; *httpStatus is its status, 0 when no answer came (no
    // connection, TLS refused, time-out, a file that cannot be read). timeoutMs bounds the
    // whole exchange.
    static bool sendMultipart(const QUrl &url, const Fields &fields, const QString &fileFieldName,
                              const QString &filePath, int timeoutMs, int *httpStatus,
                              QByteArray *responseBody = nullptr);

    // The body sendMultipart sends, for the given boundary (tests check the layout).
    static QByteArray multipartBody(const QByteArray &boundary, const Fields &fields, const QString &fileFieldName,
                                    const QString &fileName, const QByteArray &fileBytes);
};

}  // namespace vplat
