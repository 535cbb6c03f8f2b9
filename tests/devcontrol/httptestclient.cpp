#include "httptestclient.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStringList>
#include <QThread>

QByteArray HttpTestClient::Result::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

QJsonObject HttpTestClient::Result::json() const
{
    return QJsonDocument::fromJson(body).object();
}

HttpTestClient::HttpTestClient(const QList<QSslCertificate> &extraCas) : m_extraCas(extraCas) {}

// The manager waits for its thread's event loop to end, not for the thread, which goes on
// to free OpenSSL's random generators of the thread on its way out. A process that exits
// in between, as one does after its last test on a loaded machine, has OpenSSL's clean-up
// take the thread's key away first: the generators leak and LeakSanitizer fails the test.
HttpTestClient::~HttpTestClient()
{
    const QSet<QString> before = m_used ? networkThreads() : QSet<QString>();
    m_manager.reset();
    QDeadlineTimer deadline(NetworkThreadEndMs);
    while (!before.isEmpty() && (networkThreads() & before).size() == before.size()) {
        if (deadline.hasExpired()) {
            qWarning("HttpTestClient: the network thread has not ended within %d ms", NetworkThreadEndMs);
            return;
        }
        QThread::msleep(1);
    }
}

QSet<QString> HttpTestClient::networkThreads()
{
    // Qt names the thread "QNetworkAccessManager thread", cut to the 15 characters Linux keeps.
    QSet<QString> threads;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &id : ids) {
        QFile name(tasks.filePath(id + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("QNetworkAccessM"))
            threads.insert(id);
    }
    return threads;
}

QList<QPair<QByteArray, QByteArray>> HttpTestClient::agentHeaders(const QByteArray &body)
{
    return {{"User-Agent", "VelMora client"},
            {"Content-Type", "application/json"},
            {"Content-Length", QByteArray::number(body.size())},
            {"accept-language", "en-US,*"}};
}

QNetworkRequest HttpTestClient::request(const QUrl &url) const
{
    QNetworkRequest request(url);
    // A redirect is an answer under test, not a hop to take.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!m_extraCas.isEmpty())
        tls.addCaCertificates(m_extraCas);
    request.setSslConfiguration(tls);
    return request;
}

QNetworkReply *HttpTestClient::startPost(const QUrl &url, const QByteArray &body,
                                         const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QNetworkRequest r = request(url);
    for (const auto &h : headers)
        r.setRawHeader(h.first, h.second);
    m_used = true;
    return m_manager->post(r, body);
}

QNetworkReply *HttpTestClient::startGet(const QUrl &url)
{
    m_used = true;
    return m_manager->get(request(url));
}

HttpTestClient::Result HttpTestClient::wait(QNetworkReply *reply, int timeoutMs)
{
    Result result;
    QElapsedTimer timer;
    timer.start();
    if (!reply->isFinished()) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!finished.wait(timeoutMs)) {
            reply->abort();
            reply->deleteLater();
            return result;
        }
    }
    result.finished = true;
    result.elapsedMs = timer.elapsed();
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    result.peerCertificate = reply->sslConfiguration().peerCertificate();
    reply->deleteLater();
    return result;
}

HttpTestClient::Result HttpTestClient::postJson(const QUrl &url, const QJsonObject &body)
{
    return post(url, QJsonDocument(body).toJson(QJsonDocument::Compact));
}
