#pragma once

#include "loghandler.h"
#include "o1logcontext.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <memory>

// The process-wide logger: installs the Qt message handler, filters each message, hands
// trace messages to the diagnostic-trace collector and queues the line for the writer.
class O1Log : public QObject {
    Q_OBJECT

public:
    // Created on the first call; the application object deletes it at the end of the
    // process, after which the next call would create a fresh one.
    static O1Log *instance();
    ~O1Log() override;

    void init(const QString &logFolder, const QString &fileName, const QString &crashDumpFolder, int maxFileSize,
              int maxFileCount, bool append);
    void setDeleteLogsAfterDays(int days);
    LogHandler *getLogHandler();

    // The start-up banner, framed, with the Windows version in front of the given text.
    void logOSVersionBanner(const QString &banner);

    static void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

Q_SIGNALS:
    // Emitted on the thread that logs, for every message of a category whose name holds
    // "Trace", before the filter decides whether the line is written.
    void diagnosticLogHandler(QtMsgType type, const O1LogContext &context, const QString &msg);

protected Q_SLOTS:
    void onLogFileReady(const QString &filePath);

private:
    O1Log();
    Q_DISABLE_COPY(O1Log)

    bool shouldWrite(QtMsgType type, const char *category) const;

    // Owned; kept past the logger's end when its writer did not end in time.
    std::unique_ptr<LogHandler> m_logHandler;
    int m_level = 4;
    int m_maxFileCount = -1;
    QtMessageHandler m_previousHandler = nullptr;
    bool m_handlerInstalled = false;
};

// The category of the table entry at that index; entry 0 is "default_PROD", the agent's
// routine category.
const QLoggingCategory &o1LogCategory(int index);

// The system's message text for a Windows error code, its trailing line break included;
// empty when the system has none.
QString errorMessageText(int code);
// "[Error Code: <code>] <the system's message text>", without the text's line break.
QString errorCodeText(long code);

// Routine messages: a debug stream of the indexed category that carries the call site.
#define logDebug(categoryIndex) QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO).debug(o1LogCategory(categoryIndex))
