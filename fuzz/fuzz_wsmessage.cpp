// Channel frames from the control server are outside input: reading any text must never
// crash, and what reading keeps must come back unchanged when written and read again. The
// dispatcher of the virtual-desktop manager takes the same text: it must never crash,
// every answer it queues must carry the request's name and id, the actions it hands on
// must be ones the module knows, and what it logs must not depend on the secrets of the
// body (the assistance password, the values of patch and script requests).
#include "workflow/vmwebsocketmanager.h"
#include "workflow/wsmessage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

namespace {

QStringList *g_wsFuzzLog = nullptr;

void wsFuzzCapture(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (g_wsFuzzLog)
        g_wsFuzzLog->append(message);
}

class WsFuzzManager : public VMWebSocketManager {
public:
    using VMWebSocketManager::handleWSTextMessageReceived;
};

struct WsFuzzOutcome {
    bool handled = false;
    QStringList log;
    int answers = 0;
};

void wsFuzzCheck(bool condition)
{
    if (!condition)
        abort();
}

// One frame through a fresh manager that was never started (no channel, no module):
// what it logged and the checks on what it emitted.
WsFuzzOutcome wsFuzzDispatch(const QString &text)
{
    WSMessage frame;
    parseWSMessage(frame, text);
    const QString type = getWSMessageHeader(frame, QStringLiteral("Message-Type"));
    const QString name = getWSMessageHeader(frame, QStringLiteral("Message-Name"));
    const QString id = getWSMessageHeader(frame, QStringLiteral("Message-Id"));
    const QString body = getWSMessageBody(frame);
    const bool request = type != QLatin1String("Response");

    WsFuzzOutcome outcome;
    WsFuzzManager manager;
    QObject::connect(&manager, &O1WebSocketManager::enqueMessageResponse,
                     [&](const QString &answerName, const QString &answerId) {
                         wsFuzzCheck(request && answerName == name && answerId == id);
                         ++outcome.answers;
                     });
    QObject::connect(&manager, &O1WebSocketManager::takeMachineActionHandler,
                     [&](const QString &messageId, const QString &, const QString &, int, int, MachineAction action) {
                         const bool fromAgentInfo = !request && action == MachineActionOutOfDrain;
                         wsFuzzCheck(fromAgentInfo
                                     || (request && messageId == id
                                         && (action == MachineActionDrain || action == MachineActionShutdown
                                             || action == MachineActionRestart || action == MachineActionMarkForDelete
                                             || action == MachineActionSuspend || action == MachineActionOutOfDrain)));
                     });
    QObject::connect(&manager, &O1WebSocketManager::takeSessionActionHandler,
                     [&](int, const QString &, const QString &, int, SessionAction action, bool auditEvent) {
                         wsFuzzCheck(request && !auditEvent
                                     && (action == SessionActionMessage || action == SessionActionDisconnect
                                         || action == SessionActionLogoff));
                     });
    const auto rawBody = [&](const QString &payload) { wsFuzzCheck(request && payload == body); };
    QObject::connect(&manager, &O1WebSocketManager::installPatchesAction, rawBody);
    QObject::connect(&manager, &O1WebSocketManager::invokeScriptAction, rawBody);
    QObject::connect(&manager, &VMWebSocketManager::handleStartSessionAssistance,
                     [&](const QString &messageId, int sessionID, const QString &) {
                         wsFuzzCheck(request && messageId == id && sessionID != -1);
                     });

    QStringList log;
    g_wsFuzzLog = &log;
    outcome.handled = manager.handleWSTextMessageReceived(text);
    g_wsFuzzLog = nullptr;
    outcome.log = log;
    // At most one answer, and only for a request the dispatcher took.
    wsFuzzCheck(outcome.answers <= 1 && (outcome.answers == 0 || outcome.handled));
    return outcome;
}

// The frame with the secrets of its body changed, everything else as it was; an empty
// text when the frame has none.
QString wsFuzzWithOtherSecrets(const QString &text)
{
    WSMessage frame;
    parseWSMessage(frame, text);
    if (getWSMessageHeader(frame, QStringLiteral("Message-Type")) == QLatin1String("Response"))
        return QString();
    const QString name = getWSMessageHeader(frame, QStringLiteral("Message-Name"));
    const QString body = getWSMessageBody(frame);
    const QString head = text.left(text.size() - body.size());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QString();
    QJsonObject object = document.object();
    if (name == QLatin1String("InstallPatches") || name == QLatin1String("InvokeScript")) {
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = QJsonValue(QJsonValue::Null);
    } else if (name == QLatin1String("StartSessionAssistance")) {
        const QJsonValue password = object.value(QStringLiteral("password"));
        if (!password.isString() || password.toString().isEmpty())
            return QString();
        object.insert(QStringLiteral("password"),
                      password.toString() == QLatin1String("x") ? QStringLiteral("y") : QStringLiteral("x"));
    } else {
        return QString();
    }
    return head + QStringLiteral("\n\n") + QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool prepared = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        qInstallMessageHandler(wsFuzzCapture);
        return true;
    }();
    (void)prepared;

    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    WSMessage read;
    parseWSMessage(read, text);

    WSMessage again;
    parseWSMessage(again, serializeWSMessage(read));
    if (again.headers != read.headers || again.body != read.body)
        abort();

    // A response built from the frame, as the dispatcher echoes one, keeps its identity.
    WSMessage echo = read;
    setWSMessageHeader(echo, QStringLiteral("Message-Type"), QStringLiteral("Response"));
    const QString id = getWSMessageHeader(echo, QStringLiteral("Message-Id"));
    WSMessage echoed;
    parseWSMessage(echoed, serializeWSMessage(echo));
    if (getWSMessageHeader(echoed, QStringLiteral("Message-Id")) != id
        || getWSMessageHeader(echoed, QStringLiteral("Message-Type")) != QLatin1String("Response"))
        abort();

    const WsFuzzOutcome outcome = wsFuzzDispatch(text);
    const QString other = wsFuzzWithOtherSecrets(text);
    if (!other.isEmpty()) {
        const WsFuzzOutcome changed = wsFuzzDispatch(other);
        wsFuzzCheck(changed.handled == outcome.handled && changed.answers == outcome.answers
                    && changed.log == outcome.log);
    }
    return 0;
}
