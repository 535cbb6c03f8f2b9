/*
 * Finds the openssl program on the search path and runs it to decrypt a file, returning its
 * standard output and reporting success separately.
 */
#include "openssltool.h"

#include "opensslproviders.h"

#include <QProcess>
#include <QStandardPaths>

bool OpenSslTool::available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
}

QByteArray OpenSslTool::decryptFile(const QString &cipher, const QByteArray &keyHex, const QByteArray &ivHex,
                                    const QString &path, bool *ok, QString *error)
{
    QStringList arguments{QStringLiteral("enc"), QStringLiteral("-d"), QLatin1Char('-') + cipher,
                          QStringLiteral("-K"), QString::fromLatin1(keyHex)};
    // A cipher without an IV, such as RC4, gets no -iv option.
    if (!ivHex.isEmpty())
        arguments << QStringLiteral("-iv") << QString::fromLatin1(ivHex);
    // Naming any provider turns off the automatic default one, so both are named.
    arguments << QStringLiteral("-in") << path << QStringLiteral("-provider-path") << OpenSslProviders::modulesDir()
              << QStringLiteral("-provider") << QStringLiteral("legacy") << QStringLiteral("-provider")
              << QStringLiteral("default");
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    // False when the tool cannot start or takes over 30 seconds, which makes ok false.
    const bool finished = process.waitForFinished(30000);
    *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (error)
        *error = QString::fromLocal8Bit(process.readAllStandardError());
    return process.readAllStandardOutput();
}
