#pragma once

#include <QNetworkAccessManager>
#include <QUrl>

class QIODevice;
class QNetworkReply;
class QNetworkRequest;
class QObject;

namespace vplat {

// The HTTP access of every request the agent sends: a QNetworkAccessManager whose
// connections go where the machine's DNS sends them (NetworkFacts::routeHost). In Linux
// mode it is Qt's own, system resolver and system proxy included. In simulated mode
// network.json's table is the machine's whole DNS:
// - a host outside the table ends the request at once with HostNotFoundError ("Host
//   <name> not found"), through the event loop as any reply ends; no name is asked of the
//   real machine's resolver;
// - a host in the table is connected at its first address there, the name kept for TLS
//   (server name and certificate check) and for the "Host" header;
// - the real machine's proxy settings are not the simulated machine's, which has none: no
//   proxy;
// - the stack follows a redirect only to the same address (a relative one); one that
//   would need a look-up ends the request with InsecureRedirectError. A caller that
//   follows redirects itself (ManualRedirectPolicy) sends its next request through this
//   manager, where its host is looked up in the table again.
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
};

}  // namespace vplat
