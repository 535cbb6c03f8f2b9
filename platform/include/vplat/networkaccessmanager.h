#pragma once

#include <QNetworkAccessManager>
#include <QUrl>

class QIODevice;
class QNetworkReply;
class QNetworkRequest;
class QObject;

namespace vplat {

// The HTTP access of every request the agent sends: a QNetworkAccessManager whose
// connections go where the machine's DNS sends them (NetworkFacts::routeConnection). In
// Linux mode it is Qt's own, system resolver and system proxy included. In simulated mode
// network.json's table is the machine's whole DNS:
// - a host outside the table ends the request at once with HostNotFoundError ("Host
//   <name> not found"), through the event loop as any reply ends; no name is asked of the
//   real machine's resolver;
// - a host written as an address other than loopback or one the table gives ends it the
//   same way with UnknownNetworkError ("Network unreachable: <address>"), as a connect()
//   without a route does: no connection is tried;
// - a host in the table is connected at its first address there, the name kept for TLS
//   (server name and certificate check) and for the "Host" header. (The command channel,
//   O1WebSocket, keeps the name for TLS alone: its handshake's "Host" is the address.)
// - the real machine's proxy settings are not the simulated machine's, which has none: no
//   proxy;
// - redirects are followed as the request's policy says, as the stack follows them, but
//   each hop is a request of its own through the table, whatever its host: the reply
//   stands for the chain, its request() the first one and its url() the last hop's. A
//   caller that follows redirects itself (ManualRedirectPolicy) gets the redirect and
//   sends its next request through this manager, where its host is routed again.
// Used on the thread that created it, as any QNetworkAccessManager.
class NetworkAccessManager : public QNetworkAccessManager {
public:
    explicit NetworkAccessManager(QObject *parent = nullptr);

    // The URL of the reply's request as its caller gave it, before the table put an
    // address in place of its host.
    static QUrl requestedUrl(const QNetworkReply *reply);

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *outgoingData = nullptr) override;

private:
    // One request to its host as the table routes it, redirects left to the caller.
    QNetworkReply *createRoutedRequest(Operation operation, const QNetworkRequest &request, QIODevice *outgoingData);
};

}  // namespace vplat
