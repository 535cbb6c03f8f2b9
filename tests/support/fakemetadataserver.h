#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// A plain-HTTP stand-in for the cloud instance-metadata services, on 127.0.0.1. It answers
// GET requests from a table of recorded documents by path and query (404 for the rest)
// and insists on the headers the real services insist on: "Metadata: true" under
// "/metadata/" (Azure answers 400 without it) and "Metadata-Flavor: Google" under
// "/computeMetadata/" (GCP answers 403). A target can be held: its requests then wait
// unanswered, like a service that never replies, until the test releases them.
class FakeMetadataServer : public QObject {
    Q_OBJECT

public:
    struct Request {
        QByteArray method;
        QString target;                          // path and query as sent
        QHash<QByteArray, QByteArray> headers;   // names in lower case
    };

    explicit FakeMetadataServer(QObject *parent = nullptr);
    ~FakeMetadataServer() override;

    bool start();
    quint16 port() const { return m_server.serverPort(); }
    // "127.0.0.1:<port>", the form of the metadata host settings.
    QString hostAndPort() const;

    void setDocument(const QString &target, const QByteArray &body, int status = 200);
    void removeDocument(const QString &target);
    void clearDocuments();

    void hold(const QString &target);
    // Answers the waiting requests of the target and stops holding it.
    void release(const QString &target);
    int heldCount() const;

    QList<Request> requests() const { return m_requests; }
    QStringList targets() const;

Q_SIGNALS:
    void requestReceived(const QString &target);
    void requestHeld(const QString &target);

private:
    struct Document {
        int status = 200;
        QByteArray body;
    };
    struct Waiting {
        QPointer<QTcpSocket> socket;
        Request request;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QMap<QString, Document> m_documents;
    QStringList m_heldTargets;
    QList<Waiting> m_waiting;
    QList<Request> m_requests;
};
