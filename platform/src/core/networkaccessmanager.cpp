#include "vplat/networkaccessmanager.h"

#include "vplat/networkfacts.h"

#include <QIODevice>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>

namespace vplat {

namespace {

// Where the URL a caller asked for is kept on a request whose host the table replaced.
constexpr auto kRequestedUrlAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 0x7601);

// The answer to a request whose host the simulated machine's table does not hold: the
// error a name server's "no such name" gives, without a connection. Like the stack's own
// replies it ends through the event loop, once its caller has connected to it.
class HostNotFoundReply : public QNetworkReply {
public:
    HostNotFoundReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, QObject *parent)
        : QNetworkReply(parent)
    {
        // Opened first: the opening clears an error text.
        QIODevice::open(QIODevice::ReadOnly);
        setOperation(operation);
        setRequest(request);
        setUrl(request.url());
        setError(HostNotFoundError, QStringLiteral("Host %1 not found").arg(request.url().host()));
        QMetaObject::invokeMethod(
            this, [this] { end(); }, Qt::QueuedConnection);
    }

    // An abort ends it at once, as it ends the stack's replies; the queued end then finds
    // it finished.
    void abort() override
    {
        if (isFinished())
            return;
        setError(OperationCanceledError, QStringLiteral("Operation canceled"));
        end();
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }

private:
    void end()
    {
        if (isFinished())
            return;
        setFinished(true);
        Q_EMIT errorOccurred(error());
        Q_EMIT finished();
    }
};

bool isWebScheme(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

}  // namespace

NetworkAccessManager::NetworkAccessManager(QObject *parent) : QNetworkAccessManager(parent)
{
}

QUrl NetworkAccessManager::requestedUrl(const QNetworkReply *reply)
{
    if (!reply)
        return QUrl();
    const QVariant requested = reply->request().attribute(kRequestedUrlAttribute);
    return requested.isValid() ? requested.toUrl() : reply->request().url();
}

QNetworkReply *NetworkAccessManager::createRequest(Operation operation, const QNetworkRequest &request,
                                                   QIODevice *outgoingData)
{
    const QUrl url = request.url();
    if (!isWebScheme(url))
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    const NetworkFacts::ConnectionRoute route = NetworkFacts().routeConnection(url);
    if (!route.found)
        return new HostNotFoundReply(operation, request, this);
    if (!route.tableOnly)
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);

    // A proxy would be asked to connect to the name, or would itself be a name the table
    // was never asked for.
    if (proxy().type() != QNetworkProxy::NoProxy)
        setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    QNetworkRequest routed(request);
    if (!route.peerName.isEmpty()) {
        routed.setUrl(route.url);
        routed.setAttribute(kRequestedUrlAttribute, url);
        if (routed.peerVerifyName().isEmpty())
            routed.setPeerVerifyName(route.peerName);
        if (!routed.hasRawHeader("Host")) {
            QByteArray host = QUrl::toAce(route.peerName);
            if (url.port() != -1)
                host += ':' + QByteArray::number(url.port());
            routed.setRawHeader("Host", host);
        }
        // HTTP/2 names the server by the URL's authority, which now holds the address, and
        // drops the "Host" header.
        routed.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    }
    // The stack would look the host of a redirect up itself: it goes on only where the
    // connection already leads.
    const QVariant policy = routed.attribute(QNetworkRequest::RedirectPolicyAttribute);
    const auto effective = policy.isValid() ? QNetworkRequest::RedirectPolicy(policy.toInt()) : redirectPolicy();
    if (effective != QNetworkRequest::ManualRedirectPolicy)
        routed.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return QNetworkAccessManager::createRequest(operation, routed, outgoingData);
}

}  // namespace vplat
