#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QSettings;

// Groups "control" and "upgrade" of "override.ini" beside the executable: values an
// administrator sets in place of the built-in ones and of those the control server sends.
// Read once at start-up; a change takes effect at the next start.
class O1OverrideSettings : public QObject {
    Q_OBJECT

public:
    explicit O1OverrideSettings(QObject *parent = nullptr);

    // The bound of the file's read: an administrator's few lines.
    static constexpr qint64 kMaxOverrideBytes = 256 * 1024;

    // false, the values left as they were, when the file is there and did not read (logged
    // with the system's error): its values may be the ones in force, so the caller must
    // not go on as if there were none. A missing file is no failure.
    bool readOverrideFile();

    // The values as read; the defaults when the file or the key is absent.
    const QString &controlUrl() const { return m_controlUrl; }
    bool uploadLogs() const { return m_uploadLogs; }
    int deleteLogsAfterDays() const { return m_deleteLogsAfterDays; }
    const QString &webSocketServer() const { return m_webSocketServer; }
    const QString &upgradeStartTime() const { return m_upgradeStartTime; }
    const QString &upgradeEndTime() const { return m_upgradeEndTime; }
    bool upgrade() const { return m_upgrade; }

    // A value that takes the place of the built-in or the server's one; empty when the
    // file gives none that passes its test.
    std::optional<QString> acceptedControlUrl() const;
    std::optional<int> acceptedDeleteLogsAfterDays() const;
    std::optional<QString> acceptedWebSocketServer() const;
    std::optional<QString> acceptedUpgradeStartTime() const;
    std::optional<QString> acceptedUpgradeEndTime() const;

    // "override.ini" in the installation folder.
    static QString overrideFilePath();

    enum class OverrideFile { Read, Absent, Unread };
    // Reads the file once and, when it read, hands it over parsed.
    static OverrideFile openOverrideFile(std::unique_ptr<QSettings> *settings);

private:
    QString m_controlUrl;
    bool m_uploadLogs = true;
    int m_deleteLogsAfterDays = 0;
    QString m_webSocketServer;
    QString m_upgradeStartTime;
    QString m_upgradeEndTime;
    bool m_upgrade = true;
};
