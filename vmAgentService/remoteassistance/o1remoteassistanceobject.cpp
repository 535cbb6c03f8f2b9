#include "remoteassistance/o1remoteassistanceobject.h"

#include "o1log.h"
#include "o1processutil.h"
#include "o1shellutil.h"
#include "o1systeminfo.h"

#include "rdsessions/wtsutils.h"
#include "util/o1path.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/timescale.h"
#include "vplat/userfile.h"

#include <QFileInfo>
#include <QUuid>
#include <QtDebug>

namespace {

constexpr int kFileTries = 5;
constexpr int kFileTryMs = 10000;
constexpr int kMaxPasswordLength = 64;
// Invitations are a few kilobytes; anything far larger is no invitation.
constexpr qint64 kMaxInvitationBytes = 1024 * 1024;

const QString kNotInstalled = QStringLiteral(
    "The \"Remote Assistance\" feature is not installed. Please install using the \"Add Roles and Features\".");
const QString kNotAllowed = QStringLiteral(
    "The \"Allow Remote Assistance connections to this computer\" is not enabled. Please enable before attempting "
    "to use Remote Assistance.");
const QString kPolicyDisabled = QStringLiteral(
    "The group policy setting \"Configure Solicited Remote Assistance\" is disabled. Please enable before "
    "attempting to use Remote Assistance.");
const QString kNoUser = QStringLiteral(
    "Failed to get user information for the Remote Assistance session. The session information may be incorrect "
    "or the session may have ended. Refresh the session information and try again.");
const QString kLaunchFailed = QStringLiteral(
    "Failed to launch Remote Assistance (MSRA) process. The session information may be incorrect or the session "
    "may have ended. Refresh the session information and try again.");
const QString kCreateFailed = QStringLiteral(
    "Failed to create Remote Assistance invitation. Please check to see if another session is already in progress "
    "on the target machine.");
const QString kNoLocalAppData = QStringLiteral(
    "Failed to create Remote Assistance invitation. Could not get LocalAppData Folder for creating the invitation.");
const QString kEmptyInvitation = QStringLiteral(
    "Failed to create Remote Assistance invitation. Could not read the invitation. Please create the invitation "
    "again.");

}  // namespace

O1RemoteAssistanceObject::O1RemoteAssistanceObject(VMAgentModule *agentModule, int sessionID,
                                                   const QString &password, const QString &messageId,
                                                   const ModuleWorkers::Ticket &ticket,
                                                   const vplat::Event &agentGoingDown)
    : agentModule(agentModule)
    , sessionID(sessionID)
    , password(password)
    , messageId(messageId)
    , m_ticket(ticket)
    , m_agentGoingDown(agentGoingDown)
{
}

O1RemoteAssistanceObject::~O1RemoteAssistanceObject()
{
    logDebug(0) << "O1RemoteAssistanceObject::~O1RemoteAssistanceObject";
}

bool O1RemoteAssistanceObject::isValidMessageId(const QString &messageId)
{
    return messageId.size() == 36 && !QUuid::fromString(messageId).isNull();
}

bool O1RemoteAssistanceObject::isValidPassword(const QString &password)
{
    if (password.isEmpty() || password.size() > kMaxPasswordLength)
        return false;
    for (const QChar c : password) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F || c == QLatin1Char('"') || c == QLatin1Char('\''))
            return false;
    }
    return true;
}

void O1RemoteAssistanceObject::onStartTakingAction()
{
    logDebug(0) << "RemoteAssistance of session " << sessionID << " Message:" << messageId;
    if (!isValidMessageId(messageId) || !isValidPassword(password)) {
        qWarning() << "Remote Assistance request refused: the message id must be a UUID and the password 1 to 64 "
                      "printable characters without blanks or quotes";
        Q_EMIT taskFinished(messageId, 5, kLaunchFailed, QString());
        return;
    }
    switch (O1SystemInfo::isRemoteAssistanceAllowed()) {
    case 2:
        Q_EMIT taskFinished(messageId, 1, kNotInstalled, QString());
        return;
    case 3:
        Q_EMIT taskFinished(messageId, 3, kPolicyDisabled, QString());
        return;
    case 4:
        Q_EMIT taskFinished(messageId, 2, kNotAllowed, QString());
        return;
    default:
        break;
    }
    vplat::UserToken token;
    if (!WTSUtils::getWTSUserToken(sessionID, token)) {
        Q_EMIT taskFinished(messageId, 4, kNoUser, QString());
        return;
    }
    const QString localAppData = O1ShellUtil::getLocalAppDataFolder(token);
    // The invitation lives only in the user's own agent folder, never where the agent
    // happens to run. The user can write there: every step in it goes through real
    // folders of her profile only, never through a link she put there.
    const QString folder = localAppData.isEmpty() ? QString() : O1Path::instance()->getLocalAppDataFolder(localAppData);
    if (folder.isEmpty()) {
        const vplat::Win32Error error = vplat::lastError();
        token.close();
        // A folder that stands but is refused (a link or a file on the way) cannot hold a
        // readable invitation: answered as one that cannot be opened.
        if (!localAppData.isEmpty() && error == vplat::ErrorAccessDenied) {
            qWarning() << "Failed to open file" << localAppData << vplat::systemMessageText(error).trimmed();
            Q_EMIT taskFinished(messageId, 6, kCreateFailed, QString());
        } else {
            Q_EMIT taskFinished(messageId, 7, kNoLocalAppData, QString());
        }
        return;
    }
    const QString path = folder + QLatin1Char('/') + messageId + QStringLiteral(".msrcincident");
    vplat::Files &files = vplat::Host::instance().files();
    // A leftover of the same name, a link included, goes unopened.
    if (!files.deleteUserFileEntry(path) && vplat::lastError() != vplat::ErrorFileNotFound)
        logDebug(0) << "Could not delete the leftover invitation " << path << " Error: " << vplat::lastError();

    O1ProcessUtil::ProcessInformation process;
    const bool started =
        O1ProcessUtil::startSystemUserProcess(token, QStringLiteral("msra.exe"),
                                              QStringLiteral("/saveasfile ") + messageId + QLatin1Char(' ') + password,
                                              folder, process);
    token.close();
    if (started && !process.process.isValid()) {
        Q_EMIT taskFinished(messageId, 5, kLaunchFailed, QString());
        return;
    }
    FileWait outcome = FileWait::Missing;
    if (started) {
        outcome = waitForInvitation(path, process.process);
        process.process.close();
        if (outcome == FileWait::Stopping) {
            qWarning() << "Agent is going down, remote assistance invitation will not be read";
            Q_EMIT taskFinished(messageId, 6, kCreateFailed, QString());
            return;
        }
    }

    logDebug(0) << "Going to read invitation file";
    QByteArray content;
    int code = 6;
    QString text = kCreateFailed;
    QString invitation;
    vplat::UserFile file = files.openUserFile(path);
    if (file.isOpen() && file.read(kMaxInvitationBytes, &content)) {
        code = content.isEmpty() ? 7 : 0;
        text = content.isEmpty() ? kEmptyInvitation : QString();
        invitation = QString::fromUtf8(content);
    } else if (outcome == FileWait::ProgramEnded && vplat::isNotFoundError(vplat::lastError())) {
        qWarning() << "This is premature closing of msra/or cmd.exe, user closed messagebox ";
    } else {
        qWarning() << "Failed to open file" << path << vplat::systemMessageText(vplat::lastError()).trimmed();
    }
    // The entry opened goes through the folder it was opened in; one that did not open,
    // unopened through the same walk.
    const bool deleted = file.isOpen() ? file.remove() : files.deleteUserFileEntry(path);
    if (!deleted && vplat::lastError() != vplat::ErrorFileNotFound)
        logDebug(0) << "Could not delete the invitation " << path << " Error: " << vplat::lastError();
    file.close();
    Q_EMIT taskFinished(messageId, code, text, invitation);
}

O1RemoteAssistanceObject::FileWait O1RemoteAssistanceObject::waitForInvitation(const QString &path,
                                                                               const vplat::WaitHandle &process)
{
    QList<vplat::WaitHandle> handles{process, m_ticket.stopEvent()};
    if (m_agentGoingDown.isValid())
        handles.append(m_agentGoingDown);
    // The program makes the file before it writes the invitation into it: while it runs, an
    // empty file is one still being written.
    const auto written = [&path] { return QFileInfo(path).size() > 0; };
    for (int attempt = 0; attempt < kFileTries; ++attempt) {
        if (written())
            return FileWait::Present;
        logDebug(0) << "Waiting for msrcincident file " << path << " ReTry: " << attempt;
        const quint32 result = vplat::waitForAny(handles, vplat::scaledMs(kFileTryMs));
        if (result == vplat::WaitTimeout)
            continue;
        if (result == vplat::WaitObject0 + 1 || result == vplat::WaitObject0 + 2 || m_ticket.isStopRequested())
            return FileWait::Stopping;
        // The program may have saved the file just before it ended: the open that follows
        // tells, where a look that failed would leave a saved invitation unread in her folder.
        return FileWait::ProgramEnded;
    }
    // The tries are spent: the open that follows tells whether the file came after all.
    return FileWait::Missing;
}
