#pragma once

#include <QByteArray>
#include <QString>

// Static helpers of the agent without state.
class O1AgentUtils {
public:
    O1AgentUtils() = delete;

    // A registration key as it may appear in a log line: its first three characters.
    static QString getKeyPrefix(const QString &key);

    // Logs a request or reply body as one debug line ("JSON data: ...") with every secret
    // masked. The caller's bytes are never changed.
    static void obfuscateNTraceSensitiveData(const QByteArray &jsonData);

    // The indented JSON text that obfuscateNTraceSensitiveData logs.
    static QByteArray obfuscatedJson(const QByteArray &jsonData);
};
