#pragma once

#include <QString>
#include <QStringList>

// The agent's own service, "Velmora Agent": installation with its configuration and
// failure actions, start with arguments, stop with its waits. Used by the short-lived
// tool processes of the command line and of the restart mode, never by the service.
class O1VelmoraAgentService {
public:
    static QString serviceName();   // "Velmora Agent"

    // Creates (or, when it exists, reconfigures) the service; the result of setting the
    // failure actions.
    [[nodiscard]] static int serviceInstall(const QString &executablePath);
    // -1 not installed, 0 already running, 1 start requested, StartRefused when the manager
    // did not take the start (its code logged).
    static constexpr int StartRefused = -2;
    [[nodiscard]] static int serviceControllerStart(const QStringList &arguments);
    // 0 stopped, not running or not installed; -1 still running after all tries.
    [[nodiscard]] static int serviceControllerStop();
};

bool isAgentServiceRunning();
[[nodiscard]] int deleteAgentService();
