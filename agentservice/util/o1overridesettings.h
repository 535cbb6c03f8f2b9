#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// "override.ini" as one read found it. A start reads the file once, and the settings of both
// modules take their values from that read.
class O1OverrideFile {
public:
    enum class State { Absent, Read, Unread };

    // The bound of the file's read: an administrator's few lines.
    static constexpr qint64 kMaxBytes = 256 * 1024;

    // Reads the file by the platform, once: only its "not found" makes it absent; a file
    // that is there and did not read is unread (warned of with the system's error), and
    // may read the next time. Bytes read whole are taken as QSettings parses an INI file,
    // a line its parser did not take included (warned of, naming the file): an
    // administrator's typing error costs that line, not the file.
    static O1OverrideFile read(const QString &path);

    State state() const { return m_state; }
    QString path() const { return m_path; }
    bool contains(const QString &group, const QString &key) const;
    // The parser's value; invalid when the file or the key is absent.
    QVariant value(const QString &group, const QString &key) const;

private:
    QString m_path;
    State m_state = State::Absent;
    QVariantMap m_values;
};

// Groups "control" and "upgrade" of "override.ini" beside the executable: values an
// administrator sets in place of the built-in ones and of those the control server sends.
// Read once at start-up; a change takes effect at the next start.
class O1OverrideSettings : public QObject {
    Q_OBJECT

public:
    explicit O1OverrideSettings(QObject *parent = nullptr);

    // Takes the values of the file as the start read it; an absent or unread file leaves
    // every value as it was.
    void readOverrideFile(const O1OverrideFile &file);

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
