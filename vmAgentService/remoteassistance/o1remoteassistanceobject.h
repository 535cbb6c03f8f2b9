#pragma once

#include "moduleworkers.h"

#include "vplat/wait.h"

#include <QObject>
#include <QString>

class VMAgentModule;

// One remote-assistance invitation on a thread of its own: runs Remote Assistance as the
// session's user to save an invitation protected by the password in the user's agent
// folder, waits for the file, reads it, deletes it and hands its text on. The request's
// id must be a UUID (it names the file) and the password 1 to 64 printable characters
// without blanks or quotes (it goes on the program's command line); neither is logged.
class O1RemoteAssistanceObject : public QObject {
    Q_OBJECT

public:
    O1RemoteAssistanceObject(VMAgentModule *agentModule, int sessionID, const QString &password,
                             const QString &messageId, const ModuleWorkers::Ticket &ticket,
                             const vplat::Event &agentGoingDown);
    ~O1RemoteAssistanceObject() override;

    static bool isValidMessageId(const QString &messageId);
    static bool isValidPassword(const QString &password);

public Q_SLOTS:
    void onStartTakingAction();

Q_SIGNALS:
    void taskFinished(QString messageID, int errCode, QString errMessage, QString invitation);

private:
    enum class FileWait { Present, ProgramEnded, Stopping, Missing };
    // Waits for the program to save the invitation: five tries of 10 s (scaled) each. Only
    // Present has seen the file; after every outcome but Stopping the open decides.
    FileWait waitForInvitation(const QString &path, const vplat::WaitHandle &process);

    VMAgentModule *agentModule = nullptr;
    int sessionID = 0;
    QString password;
    QString messageId;
    ModuleWorkers::Ticket m_ticket;
    vplat::Event m_agentGoingDown;
};
