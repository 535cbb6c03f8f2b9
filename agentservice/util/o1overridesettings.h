#pragma once

#include <QObject>
#include <QString>

#include <optional>

// Groups "control" and "upgrade" of "override.ini" beside the executable: values an
// administrator sets in place of the built-in ones and of those the control server sends.
// Read once at start-up; a change takes effect at the next start.
class O1OverrideSettings : public QObject {
    Q_OBJECT

public:
    explicit O1OverrideSettings(QObject *parent = nullptr);

    void readOverrideFile();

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

private:
    QString m_controlUrl;
    bool m_uploadLogs = true;
    int m_deleteLogsAfterDays = 0;
    QString m_webSocketServer;
    QString m_upgradeStartTime;
    QString m_upgradeEndTime;
    bool m_upgrade = true;
};
