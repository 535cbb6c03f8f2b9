#include "httptestclient.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSslConfiguration>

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
    return m_manager.post(r, body);
}

QNetworkReply *HttpTestClient::startGet(const QUrl &url)
{
    return m_manager.get(request(url));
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
