#include "o1log.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/osfacts.h"

#include <QDeadlineTimer>
#include <QList>

#include <atomic>
#include <cstring>
#include <memory>

namespace {

std::atomic<O1Log *> g_instance{nullptr};

// Writes every message: debug lines included.
constexpr int kLevelAll = 4;
constexpr int kLevelProduction = 2;

// Handlers whose writer did not end within the logger's bound: the writer may return from
// its write at any time and go on with its handler, so they stay for the rest of the
// process, reachable from here. Only the logger's end, on one thread, adds to them.
QList<LogHandler *> &keptHandlers()
{
    static auto *handlers = new QList<LogHandler *>;
    return *handlers;
}

}  // namespace

O1Log::O1Log()
    : m_logHandler(std::make_unique<LogHandler>())
{
    qRegisterMetaType<O1LogContext>();
}

O1Log *O1Log::instance()
{
    O1Log *log = g_instance.load();
    if (!log) {
        log = new O1Log;
        g_instance.store(log);
    }
    return log;
}

O1Log::~O1Log()
{
    if (m_handlerInstalled)
        qInstallMessageHandler(m_previousHandler);
    O1Log *self = this;
    g_instance.compare_exchange_strong(self, nullptr);
    // The handler writes what is queued and closes the files as it is destroyed, once its
    // writer has ended; a writer held by its disk holds the process's end for no longer
    // than the bound.
    if (m_logHandler->stopWriter(QDeadlineTimer(LogHandler::kEndWaitMs)))
        m_logHandler.reset();
    else
        keptHandlers().append(m_logHandler.release());
}

void O1Log::init(const QString &logFolder, const QString &fileName, const QString &crashDumpFolder, int maxFileSize,
                 int maxFileCount, bool append)
{
    m_maxFileCount = maxFileCount;
    m_logHandler->init(logFolder, fileName, crashDumpFolder, maxFileSize, append);
    if (!m_handlerInstalled) {
        m_previousHandler = qInstallMessageHandler(&O1Log::logMessageHandler);
        m_handlerInstalled = true;
    }
    connect(m_logHandler.get(), &LogHandler::logFileReady, this, &O1Log::onLogFileReady,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void O1Log::setDeleteLogsAfterDays(int days)
{
    m_logHandler->setDeleteLogsAfterDays(days);
}

LogHandler *O1Log::getLogHandler()
{
    return m_logHandler.get();
}

void O1Log::onLogFileReady(const QString &filePath)
{
    Q_UNUSED(filePath)
    m_logHandler->cleanupOldLogFiles(m_maxFileCount);
}

void O1Log::logOSVersionBanner(const QString &banner)
{
    const vplat::OsFacts::Version version = vplat::Host::instance().os().version();
    const QString frame = QLatin1Char('+') + QString(63, QLatin1Char('-')) + QLatin1Char('\n');
    QMessageLogger(nullptr, 0, nullptr).debug().noquote().nospace()
        << '\n' << frame << "+ Windows OS Version   : " << "Windows " << version.major << '.' << version.minor << '.'
        << version.build << '\n' << banner << frame;
}

bool O1Log::shouldWrite(QtMsgType type, const char *category) const
{
    switch (type) {
    case QtWarningMsg:
    case QtCriticalMsg:
    case QtFatalMsg:
        return true;
    case QtDebugMsg:
        return m_level == kLevelAll || (m_level >= kLevelProduction && std::strstr(category, "_PROD"));
    case QtInfoMsg:
        break;
    }
    return m_level == kLevelAll;
}

void O1Log::logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    O1Log *log = g_instance.load();
    if (!log)
        return;
    const char *category = context.category ? context.category : "";
    if (std::strstr(category, "Trace"))
        Q_EMIT log->diagnosticLogHandler(type, O1LogContext(context), msg);
    if (log->shouldWrite(type, category))
        log->m_logHandler->queueMessage(context.file, context.line, category, msg);
}

const QLoggingCategory &o1LogCategory(int index)
{
    static const QLoggingCategory categories[] = {
        QLoggingCategory("default_PROD", QtDebugMsg),
    };
    constexpr int count = int(sizeof categories / sizeof categories[0]);
    return categories[index >= 0 && index < count ? index : 0];
}

QString errorMessageText(int code)
{
    return vplat::systemMessageText(quint32(code));
}

QString errorCodeText(long code)
{
    return QStringLiteral("[Error Code: ") + QString::number(code) + QStringLiteral("] ")
           + errorMessageText(int(code)).trimmed();
}
