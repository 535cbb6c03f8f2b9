#pragma once

#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

class AgentModule;
class QThread;

// The nightly maintenance window and the agent's upgrade: once a day, at a random moment of
// the window, a check either postpones itself (drain, delete clean-up), asks the control
// server for a newer agent and installs it, or restarts the service. Upgrades asked for
// outside the window are limited to four a day. Lives on the main thread with all its
// slots; only the installer's download runs on a thread of its own. Its parent is the
// agent module, whose state the check reads.
class O1MaintenanceManager : public QObject {
    Q_OBJECT

public:
    // "override.ini", group "upgrade": a non-empty start or end replaces the window's;
    // upgrade false keeps a downloaded installer from being started.
    struct UpgradeOverrides {
        QString startTime;
        QString endTime;
        bool upgrade = true;
    };
    // The current local date-time, and the first 32-bit output of a generator seeded with
    // the given seed; both replaceable so the schedule can be tested.
    using Clock = std::function<QDateTime()>;
    using RandomSource = std::function<quint32(quint32 seed)>;

    explicit O1MaintenanceManager(QObject *parent);
    ~O1MaintenanceManager() override;

    void setUpgradeOverrides(const UpgradeOverrides &overrides) { m_overrides = overrides; }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setRandomSource(RandomSource random) { m_random = std::move(random); }
    // Where installers land and "InstallLog" lies; the installation folder when empty.
    void setProgramFolder(const QString &folder) { m_programFolder = folder; }
    // The executable started with "--restart"; the running one when empty.
    void setExecutablePath(const QString &path) { m_executablePath = path; }
    // For a test of something else: each check is armed a week ahead, whatever the time
    // scale, so that neither a check nor its restart comes due while the test runs, and it
    // is still not maintenance time.
    void setTimersHeldOff(bool held) { m_timersHeldOff = held; }

    void initialize(const QString &lastMaintenanceTime);
    void startMaintenanceTimer(const QString &startTime, const QString &endTime);
    // Maintenance time: a check has fired and was not yet rescheduled, or none was ever
    // scheduled.
    bool isItMaintenanceTime();
    void checkAndSetUpgradeAttemptCount();
    void getInstallerParam(const QString &installerPath, QList<QString> &arguments);
    void stop();

    // Moves the next check to limitMs from now when it would come sooner (or is not
    // scheduled at all); true when it did. A work that must not be cut short by a restart
    // calls it before it starts. While a check is in progress its restart is held instead:
    // no restart of that check, fallback or not, comes before limitMs from now.
    bool postponeMaintenance(int limitMs);

    QTimer &maintenanceTimer() { return m_maintenanceTimer; }
    int upgradeAttemptCount() const { return m_upgradeAttemptCount; }
    // The stored count; a negative one reads as 0.
    void setUpgradeAttemptCount(int count) { m_upgradeAttemptCount = qMax(0, count); }

Q_SIGNALS:
    void upgradeNotAvailable();
    void maintenanceCheck(const QString &maintenanceCheckTime);
    void upgradeFailed();
    void upgradeFailedCheck();
    void serviceMaintenanceRestart();
    void agentAutoUpgrade();

public Q_SLOTS:
    void onMaintenanceCheck();
    void onStartAgentUpgrade(const QString &upgradeUrl);
    void onInstallerDownloaded(const QString &installerPath);
    void onInstallerDownloadFailed(const QUrl &url, const QString &localPath, const QString &errorText);
    void onUpgradeFailedCheck();
    void onDoneDownloadThread();
    void onRestartServiceForMaintenance();
    void onWebsocketMessageSent();

protected:
    AgentModule *module() const;
    QString programFolder() const;
    QString installerPath(const QString &type) const;
    QString upgradeLogPath() const;
    bool installerMayRun(const QString &installerPath) const;
    // Deletes the entry at the path, a link included, never what it leads to; true when
    // nothing is there any more (or was not).
    bool deleteInstaller(const QString &installerPath, const char *failedText = "Failed to delete Installer file : ");
    // Starts the restart fallback, never sooner than a held restart may come.
    void armRestartFallback(int unscaledMs);
    // The check's restart: now, or when the work it was held for may end.
    void restartUnlessHeld();
    QDateTime now() const;

    QTimer m_maintenanceTimer;
    // Set by a check, cleared when the next one is scheduled: while a check runs it is
    // maintenance time, whoever starts the timer meanwhile.
    bool m_checkInProgress = false;
    // Until when the running check's restart is held for a work that must not be cut short;
    // expired when nothing holds it.
    QDeadlineTimer m_restartHeldUntil;
    QString m_lastMaintenanceTime;
    QThread *m_downloadThread = nullptr;
    QString m_installerType = QStringLiteral("msi");
    QTimer m_restartTimer;
    int m_upgradeAttemptCount = 0;

    UpgradeOverrides m_overrides;
    Clock m_clock;
    RandomSource m_random;
    QString m_programFolder;
    QString m_executablePath;
    bool m_timersHeldOff = false;
};
