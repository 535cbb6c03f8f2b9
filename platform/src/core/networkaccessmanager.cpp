#include "vplat/networkaccessmanager.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/networkfacts.h"

#include <QIODevice>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QVariant>

#include <functional>
#include <utility>

namespace vplat {

namespace {

// Where the URL a caller asked for is kept on a request whose host the table replaced.
constexpr auto kRequestedUrlAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 0x7601);

// The answer to a request the simulated machine cannot send: to a host its table does not
// hold (the error a name server's "no such name" gives), or to an address it does not
// reach (the error of a connect() to a network without a route). No connection is made.
// Like the stack's own replies it ends through the event loop, once its caller has
// connected to it.
class RefusedReply : public QNetworkReply {
public:
    RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, NetworkError code,
                 const QString &text, QObject *parent)
        : QNetworkReply(parent)
    {
        // Opened first: the opening clears an error text.
        QIODevice::open(QIODevice::ReadOnly);
        setOperation(operation);
        setRequest(request);
        setUrl(request.url());
        setError(code, text);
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

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

// A redirect's next operation, as the stack picks it: 307 and 308 keep the method and the
// body; every other redirect of anything but HEAD becomes a GET without a body.
QNetworkAccessManager::Operation redirectedOperation(QNetworkAccessManager::Operation operation, int status)
{
    if (status == 307 || status == 308 || operation == QNetworkAccessManager::HeadOperation)
        return operation;
    return QNetworkAccessManager::GetOperation;
}

// A request whose redirects the stack would follow, on the simulated machine: the stack
// would look each new host up by the real machine's resolver, so each hop is a request of
// its own through the manager, whose host the table routes again. It follows as the
// stack does (the request's policy, its limit of redirects, the stack's change of
// method) and stands for the whole chain as one reply: the last hop's headers,
// attributes, data and outcome, the first request and the last hop's URL. One hop runs at
// a time, ended with this reply.
class TableRedirectReply : public QNetworkReply {
public:
    using Send = std::function<QNetworkReply *(QNetworkAccessManager::Operation, const QNetworkRequest &, QIODevice *)>;

    TableRedirectReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, QIODevice *body,
                       QNetworkRequest::RedirectPolicy policy, Send send, QObject *parent)
        : QNetworkReply(parent),
          m_request(request),
          m_body(body),
          m_givenBody(body),
          m_policy(policy),
          m_send(std::move(send))
    {
        QIODevice::open(QIODevice::ReadOnly);
        setOperation(operation);
        connect(this, &QNetworkReply::redirectAllowed, this, [this] {
            if (m_pendingTarget.isValid())
                follow(std::exchange(m_pendingTarget, QUrl()));
        });
        startHop();
        // The first request as the stack gives it: with its host routed, the name kept.
        setRequest(m_hop ? m_hop->request() : request);
    }

    // The hop stays the manager's child, as the stack's replies are: the manager deletes
    // every reply among its children (found in one listing) as it goes, so a hop that were
    // this reply's child would be deleted twice.
    ~TableRedirectReply() override
    {
        if (m_hop) {
            m_hop->disconnect(this);
            if (!m_hop->isFinished())
                m_hop->abort();
            m_hop->deleteLater();
        }
        // The stack's post of a byte array gives its buffer to this reply as a child, and a
        // hop reads it through a pointer into the buffer's bytes, in events the hop may still
        // have queued until its deferred deletion (an earlier hop's too). So the buffer goes
        // by a deferred deletion queued behind the hops': never before them. Where no event
        // loop of this thread runs again to serve it (a reply deleted as its thread or the
        // program ends), the manager deletes it, after the hops, its children before it.
        if (m_givenBody && m_givenBody->parent() == this) {
            m_givenBody->setParent(parent());
            m_givenBody->deleteLater();
        }
    }

    void abort() override
    {
        if (isFinished())
            return;
        m_pendingTarget = QUrl();
        if (m_hop && !m_hop->isFinished())
            m_hop->abort();  // finishes this reply through the hop's end
        if (!isFinished())
            end(OperationCanceledError, QStringLiteral("Operation canceled"));
    }

    // As the stack's: the data is dropped, the hop goes on and ends this reply.
    void close() override
    {
        m_pendingTarget = QUrl();
        if (m_hop)
            m_hop->close();
        QNetworkReply::close();
    }

    void ignoreSslErrors() override
    {
        m_ignoreSslErrors = true;
        if (m_hop)
            m_hop->ignoreSslErrors();
    }

    void setReadBufferSize(qint64 size) override
    {
        QNetworkReply::setReadBufferSize(size);
        if (m_hop)
            m_hop->setReadBufferSize(size);
    }

    qint64 bytesAvailable() const override
    {
        return QNetworkReply::bytesAvailable() + (m_hop && !m_followed ? m_hop->bytesAvailable() : 0);
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (!m_hop || m_followed)
            return isFinished() ? -1 : 0;
        const qint64 read = m_hop->read(data, maxSize);
        return read < 0 && !isFinished() ? 0 : read;
    }

    void sslConfigurationImplementation(QSslConfiguration &configuration) const override
    {
        if (m_hop)
            configuration = m_hop->sslConfiguration();
    }

private:
    // A hop that the chain goes on from: its body is no answer for the caller.
    static bool willFollow(const QNetworkReply *hop)
    {
        return isRedirectStatus(hop->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
               && hop->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
    }

    void startHop()
    {
        QNetworkRequest hopRequest(m_request);
        hopRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        m_followed = false;
        QNetworkReply *hop = m_send(operation(), hopRequest, m_body);
        m_hop = hop;
        if (!hop) {
            // The manager is gone: nothing sends the hop.
            QMetaObject::invokeMethod(
                this, [this] { end(OperationCanceledError, QStringLiteral("Operation canceled")); },
                Qt::QueuedConnection);
            return;
        }
        if (readBufferSize() > 0)
            hop->setReadBufferSize(readBufferSize());
        if (m_ignoreSslErrors)
            hop->ignoreSslErrors();
        setUrl(hop->url());
        connect(hop, &QNetworkReply::metaDataChanged, this, [this, hop] {
            m_followed = willFollow(hop);
            if (m_followed)
                return;
            takeMetaData(hop);
            Q_EMIT metaDataChanged();
        });
        connect(hop, &QNetworkReply::readyRead, this, [this] {
            if (!m_followed)
                Q_EMIT readyRead();
        });
        connect(hop, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
            if (!m_followed)
                Q_EMIT downloadProgress(received, total);
        });
        connect(hop, &QNetworkReply::uploadProgress, this, &QNetworkReply::uploadProgress);
        connect(hop, &QNetworkReply::encrypted, this, &QNetworkReply::encrypted);
        connect(hop, &QNetworkReply::sslErrors, this, &QNetworkReply::sslErrors);
        connect(hop, &QNetworkReply::finished, this, [this, hop] { hopFinished(hop); });
    }

    void takeMetaData(const QNetworkReply *hop)
    {
        // The known headers follow from the raw ones.
        for (const QNetworkReply::RawHeaderPair &header : hop->rawHeaderPairs())
            setRawHeader(header.first, header.second);
        for (int code = 0; code < QNetworkRequest::User; ++code) {
            const auto attribute = QNetworkRequest::Attribute(code);
            const QVariant value = hop->attribute(attribute);
            if (value.isValid())
                setAttribute(attribute, value);
        }
    }

    void hopFinished(QNetworkReply *hop)
    {
        if (hop != m_hop || isFinished())
            return;
        if (hop->error() == NoError && willFollow(hop)) {
            redirect(hop);
            return;
        }
        takeMetaData(hop);
        end(hop->error(), hop->errorString());
    }

    void redirect(QNetworkReply *hop)
    {
        const int status = hop->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QUrl from = m_request.url();
        const QUrl target = from.resolved(hop->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
        if (m_request.maximumRedirectsAllowed() <= 0) {
            takeMetaData(hop);
            end(TooManyRedirectsError, QStringLiteral("Too many redirects"));
            return;
        }
        if (!isWebScheme(target)) {
            takeMetaData(hop);
            end(ProtocolUnknownError, QStringLiteral("Redirect to an unsupported scheme: %1").arg(target.scheme()));
            return;
        }
        const bool downgrade = from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
                               && target.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
        const auto defaultPort = [](const QUrl &url) {
            return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
        };
        const bool sameOrigin = from.scheme().compare(target.scheme(), Qt::CaseInsensitive) == 0
                                && from.host().compare(target.host(), Qt::CaseInsensitive) == 0
                                && defaultPort(from) == defaultPort(target);
        if ((m_policy == QNetworkRequest::NoLessSafeRedirectPolicy && downgrade)
            || (m_policy == QNetworkRequest::SameOriginRedirectPolicy && !sameOrigin)) {
            takeMetaData(hop);
            end(InsecureRedirectError, QStringLiteral("Insecure redirect"));
            return;
        }
        const QNetworkAccessManager::Operation next = redirectedOperation(operation(), status);
        m_request.setUrl(target);
        m_request.setMaximumRedirectsAllowed(m_request.maximumRedirectsAllowed() - 1);
        if (next != operation() || (status != 307 && status != 308)) {
            m_body = nullptr;
            m_request.setHeader(QNetworkRequest::ContentLengthHeader, QVariant());
            m_request.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
        } else if (m_body && (m_body->isSequential() || !m_body->reset())) {
            takeMetaData(hop);
            end(ContentReSendError, QStringLiteral("The body cannot be sent again to %1").arg(target.host()));
            return;
        }
        setOperation(next);
        m_followed = true;
        hop->disconnect(this);
        hop->deleteLater();
        m_hop = nullptr;
        if (m_policy == QNetworkRequest::UserVerifiedRedirectPolicy) {
            m_pendingTarget = target;
            Q_EMIT redirected(target);
            return;
        }
        Q_EMIT redirected(target);
        follow(target);
    }

    void follow(const QUrl &target)
    {
        if (isFinished() || target != m_request.url())
            return;
        startHop();
    }

    void end(NetworkError code, const QString &text)
    {
        if (isFinished())
            return;
        if (code != NoError)
            setError(code, text);
        setFinished(true);
        if (code != NoError)
            Q_EMIT errorOccurred(code);
        Q_EMIT finished();
    }

    QNetworkRequest m_request;  // the next hop's, as the caller would send it: its host a name
    QIODevice *m_body = nullptr;        // the next hop's body
    QPointer<QIODevice> m_givenBody;    // the body as the caller gave it, for its lifetime
    QNetworkRequest::RedirectPolicy m_policy;
    Send m_send;
    QPointer<QNetworkReply> m_hop;
    bool m_followed = false;   // the hop is a redirect that the chain follows
    bool m_ignoreSslErrors = false;
    QUrl m_pendingTarget;      // a redirect the caller is to allow (UserVerifiedRedirectPolicy)
};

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
    if (isWebScheme(request.url()) && Host::instance().mode() == HostMode::Simulated) {
        const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
        const auto effective = policy.isValid() ? QNetworkRequest::RedirectPolicy(policy.toInt()) : redirectPolicy();
        if (effective != QNetworkRequest::ManualRedirectPolicy) {
            const QPointer<NetworkAccessManager> manager(this);
            return new TableRedirectReply(
                operation, request, outgoingData, effective,
                [manager](Operation hopOperation, const QNetworkRequest &hop, QIODevice *body) -> QNetworkReply * {
                    if (!manager) {
                        return nullptr;
                    }
                    return manager->createRoutedRequest(hopOperation, hop, body);
                },
                this);
        }
    }
    return createRoutedRequest(operation, request, outgoingData);
}

QNetworkReply *NetworkAccessManager::createRoutedRequest(Operation operation, const QNetworkRequest &request,
                                                         QIODevice *outgoingData)
{
    const QUrl url = request.url();
    if (!isWebScheme(url))
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    const NetworkFacts::ConnectionRoute route = NetworkFacts().routeConnection(url);
    if (!route.found) {
        return new RefusedReply(operation, request, QNetworkReply::HostNotFoundError,
                                QStringLiteral("Host %1 not found").arg(url.host()), this);
    }
    // What the stack reports for a connect() that finds no route.
    if (!route.reachable) {
        return new RefusedReply(operation, request, QNetworkReply::UnknownNetworkError,
                                QStringLiteral("Network unreachable: %1").arg(url.host()), this);
    }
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
    // The stack would look the host of a redirect up itself: a caller that follows none
    // itself gets TableRedirectReply's chain, whose hops arrive here without.
    return QNetworkAccessManager::createRequest(operation, routed, outgoingData);
}

}  // namespace vplat
