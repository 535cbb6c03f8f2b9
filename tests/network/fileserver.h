#pragma once

#include "devcontrolca.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSslServer>
#include <QStringList>
#include <QUrl>

// Answers HTTP requests over TLS on 127.0.0.1 from a table of answers by path, each
// connection closed after its answer (a body shorter than announced is a connection that
// broke mid-reply); the certificate comes from its own CA.
class FileServer : public QObject {
    Q_OBJECT

public:
    struct Answer {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        qsizetype declaredLength = -1;   // Content-Length to announce when it is not the body's
    };

    FileServer();
    bool start(QString *error);
    QSslCertificate caCertificate() const { return m_ca.certificate(); }
    QUrl url(const QString &pathAndQuery) const;

    void setAnswer(const QString &path, const Answer &answer) { m_answers.insert(path, answer); }
    QStringList requests() const { return m_requests; }   // path and query of each request

private:
    void serve(QSslSocket *socket);

    devcontrol::DevControlCa m_ca;
    QSslServer m_server;
    QHash<QString, Answer> m_answers;
    QHash<QSslSocket *, QByteArray> m_buffers;
    QStringList m_requests;
};
