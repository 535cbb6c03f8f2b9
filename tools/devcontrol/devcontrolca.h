#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace devcontrol {

// The server's own certificate authority. Kept in a folder (ca.pem and ca-key.pem), so a
// restart with the same folder keeps the CA that the agent's machine already trusts;
// without a folder it lives in memory only. Every start issues a fresh server
// certificate for 127.0.0.1 and localhost.
class DevControlCa {
public:
    DevControlCa();
    ~DevControlCa();
    DevControlCa(const DevControlCa &) = delete;
    DevControlCa &operator=(const DevControlCa &) = delete;

    static QString certificateFileName() { return QStringLiteral("ca.pem"); }
    static QString keyFileName() { return QStringLiteral("ca-key.pem"); }

    // Loads the CA from dir or creates it there (dir empty: in memory).
    bool loadOrCreate(const QString &dir, QString *error);
    bool isValid() const { return !m_certificatePem.isEmpty(); }

    QByteArray certificatePem() const { return m_certificatePem; }
    QSslCertificate certificate() const;

    // hostName empty: for 127.0.0.1 and localhost; otherwise for that name alone.
    bool issueServerCertificate(QSslCertificate *certificate, QSslKey *key, QString *error,
                                const QString &hostName = QString()) const;

private:
    bool create(QString *error);
    bool load(const QByteArray &certificatePem, const QByteArray &keyPem, QString *error);

    QByteArray m_certificatePem;
    QByteArray m_keyPem;
};

}  // namespace devcontrol
