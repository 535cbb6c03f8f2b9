#pragma once

#include "vplat/networkaccessmanager.h"

#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>

class O1HttpCallback;

// The HTTP client of every REST exchange with the control server: posts a handler's body
// and gives the handler exactly one outcome per finished reply. Used on the thread that
// created it. Retries, back-off and reading the reply belong to the handlers.
class O1NetworkAccessManager : public QObject {
    Q_OBJECT

public:
    explicit O1NetworkAccessManager(QObject *parent);
    ~O1NetworkAccessManager() override;

    void post(O1HttpCallback *callback);

    // Every HTTPS connection manager makes sends each request without waiting to coalesce
    // its pieces: a server that delays its acknowledgements does not hold a larger body.
    // When none of its connections can be found (behind a proxy), the manager says so once
    // in the debug log.
    static void sendWithoutDelay(QNetworkAccessManager &manager);

    // No request waits for ever on a server that took it and never answers: past this
    // (time-scaled) without progress it ends as a network error, so the handler's retry
    // path runs.
    static constexpr int TransferTimeoutMs = 120000;
    static int transferTimeoutMs();
    // Any other request's bound, given unscaled, on the same terms.
    static int transferTimeoutMs(qint64 boundMs);

    // Seconds of a 429 or 503 reply's "Retry-After" header; 0 when missing or not a number
    // that fits in 32 bits.
    static int retryAfterSeconds(const QList<QNetworkReply::RawHeaderPair> &headers);

public Q_SLOTS:
    void requestFinished(QNetworkReply *reply);

private:
    QHash<QNetworkReply *, QPointer<O1HttpCallback>> m_pendingReplies;
    // Connects by the machine's DNS: in simulated mode network.json's table.
    vplat::NetworkAccessManager m_networkManager;
};
