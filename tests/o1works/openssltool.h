#pragma once

#include <QByteArray>
#include <QString>

// The OpenSSL command-line tool, as an outside reference for files the agent writes.
class OpenSslTool {
public:
    static bool available();

    // "openssl enc -d" of a whole file with a raw key (and IV); ok is false when the tool
    // fails, with its error output in error.
    static QByteArray decryptFile(const QString &cipher, const QByteArray &keyHex, const QByteArray &ivHex,
                                  const QString &path, bool *ok, QString *error = nullptr);
};
