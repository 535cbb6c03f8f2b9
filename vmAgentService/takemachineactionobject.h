#pragma once

#include "moduleworkers.h"

#include "workflow/o1websocketmanager.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QTimer;
class VMAgentModule;

// The message-box title and text of a machine action whose request left them empty: the
// first of drain, shutdown and restart among the bits; empty for the others.
QString defaultMachineActionTitle(int action);
QString defaultMachineActionMessage(int action);

// One machine action on a thread of its own: warns every session a number of times, evenly
// over the total time-out, then performs the action through the module. The module is
// reached only through the workers' ticket; the suspend and the deletion clean-up's mark,
// records and answer, which write the settings store, run on the module's thread, while
// the clean-up's directory work stays here. A run that is cancelled (a newer action
// pre-empted it, the drain ended, the module stops) does nothing more.
class TakeMachineActionObject : public QObject {
    Q_OBJECT

public:
    TakeMachineActionObject(VMAgentModule *agentModule, const QString &title, const QString &message,
                            int totalTimeout, int warningInterval, int totalWarnings, int warningCount,
                            MachineAction action, const QString &messageID, const ModuleWorkers::Ticket &ticket,
                            const std::shared_ptr<std::atomic<bool>> &cancelled);
    ~TakeMachineActionObject() override;

    // The single-shot delay before the next step, in milliseconds: seconds × 1000 in 64
    // bits, through the time scale, at most INT_MAX.
    static int stepDelayMs(int seconds);

public Q_SLOTS:
    void onStartTakingAction();
    void onPerformAction();
    void onShowWarning();

Q_SIGNALS:
    void taskFinished();

private:
    bool isCancelled() const;
    // Runs call on the module's thread and waits for it; false when the module stops first:
    // call did not run, or its end is not waited for.
    bool runOnModuleThread(const std::function<void()> &call);
    // The module's deletion clean-up in its steps: the directory work here, on a copy of the
    // configuration, so the module's thread goes on serving meanwhile.
    void takeDeletionCleanupAction();

    VMAgentModule *agentModule = nullptr;
    QString title;
    QString message;
    int totalTimeout = 0;
    int warningInterval = 0;
    int totalWarnings = 0;
    int warningCount = 0;
    MachineAction action = MachineActionInvalid;
    QString messageID;
    ModuleWorkers::Ticket m_ticket;
    std::shared_ptr<std::atomic<bool>> m_cancelled;
    QTimer *m_stepTimer = nullptr;
};
