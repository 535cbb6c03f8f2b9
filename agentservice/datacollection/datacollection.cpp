/*
 * Collects one type of payload at intervals by running a PowerShell script and emits the result
 * when it is due. Three threads take part: run() only waits and queues rounds, the rounds and the
 * payload are handled on the thread the object lives in, which needs an event loop, and the script
 * runner lives on a worker thread. A round starts the worker; the script writes a JSON file; the
 * finish slot reads it into the payload, and sendAPI() decides whether dataAvailable goes out.
 */
#include "datacollection/datacollection.h"

#include "baseagentmodule/agentmodule.h"
#include "o1log.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QtDebug>

#include <limits>

namespace {

constexpr quint32 MinuteMs = 60000;
const QString kDataCollectionScript = QStringLiteral("VLDataCollection.ps1");
const QString kProcessData = QStringLiteral("processData");

}  // namespace

// The interval is kept twice: m_intervalMs may change later, while m_defaultIntervalMs stays as
// the value to which checkAndUpdateFrequency(0) returns.
DataCollection::DataCollection(AgentModule *module, const QString &payloadType, const QString &payloadVersion,
                               quint32 intervalMs, QObject *parent)
    : QThread(parent)
    , m_module(module)
    , m_payloadType(payloadType)
    , m_payloadVersion(payloadVersion)
    , m_intervalMs(intervalMs)
    , m_defaultIntervalMs(intervalMs)
    , m_stopEvent(vplat::Event::create(true, false))
{
    setObjectName(payloadType);
    logDebug(0) << "Data collection: " << payloadType << " , collection interval: " << intervalMs / MinuteMs;

    const QString scriptPath = O1Path::instance()->getScriptsPath() + QLatin1Char('/') + kDataCollectionScript;
    // For the type "processData" this gives "-Operation processData -OutputFile" and the path of
    // processData.json in the scripts' output folder, the same path that is read back when the
    // script ends.
    m_scriptArguments = QStringList{QStringLiteral("-Operation"), payloadType, QStringLiteral("-OutputFile"),
                                    outputFilePath()};
    // Made without a parent, because Qt refuses to move an object that has one to another thread.
    m_scriptRunner = new VLScriptManager(scriptPath, nullptr);
    m_scriptRunner->setScriptArguments(m_scriptArguments);
    // The type has to be registered by name so that a queued signal can carry it from one thread
    // to another.
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    connect(m_scriptRunner, &VLScriptManager::scriptProcessFinished, this, &DataCollection::onVLScriptProcessfinished);
    connect(m_scriptRunner, &VLScriptManager::scriptProcessFinishedWithError, this,
            &DataCollection::onVLScriptFinishedWithError);

    m_scriptThread = new QThread;
    vplat::traceThreadEnd(m_scriptThread);
    m_scriptRunner->moveToThread(m_scriptThread);
    connect(m_scriptRunner, &VLScriptManager::scriptNotExecuted, m_scriptThread, &QThread::quit);
    // The runner lives on the worker thread, so this slot runs there and not on the thread that
    // calls start().
    connect(m_scriptThread, &QThread::started, m_scriptRunner, &VLScriptManager::onExecuteVLScript);
    connect(m_scriptThread, &QThread::finished, m_scriptRunner, &VLScriptManager::stopScript);
}

DataCollection::~DataCollection()
{
    logDebug(0) << "Destroying DataCollection for: " << m_payloadType;
    if (isRunning())
        // An event that is closed or was never made fails the thread's wait at once, which ends
        // the thread as the set does.
        static_cast<void>(m_stopEvent.set());
    // A QThread must not be destroyed while it runs, so the waiting loop is joined first, then the
    // worker. The runner is deleted last, when no thread handles its events any more.
    vplat::joinThread(this);
    stopWorker();
    delete m_scriptThread;
    delete m_scriptRunner;
}

QString DataCollection::outputFilePath() const
{
    return O1Path::instance()->getScriptsOutputPath() + QLatin1Char('/') + m_payloadType + QStringLiteral(".json");
}

void DataCollection::appendScriptArguments(const QStringList &arguments)
{
    // The runner takes its copy when a run starts, while its thread is not running.
    m_scriptArguments += arguments;
}

// A sub-interval of 0 or one not shorter than the interval turns the mode off. With 300000 and
// 60000 ms it is on; with 60000 and 60000 ms it is off.
bool DataCollection::isSubIntervalMode() const
{
    const quint32 sub = m_subIntervalMs.load();
    return sub != 0 && m_intervalMs.load() > sub;
}

// Returns once the worker has ended, so that its runner can then be read, set up or deleted from
// the calling thread. The same QThread can be started again afterwards; on a worker that is not
// running the call does nothing.
void DataCollection::stopWorker()
{
    if (m_scriptThread && m_scriptThread->isRunning()) {
        m_scriptThread->quit();
        vplat::joinThread(m_scriptThread);
    }
}

bool DataCollection::collectData()
{
    if (!m_scriptThread)
        return true;
    if (m_scriptThread->isRunning()) {
        // Its end makes the runner kill the script; this round starts nothing.
        logDebug(0) << "Previous Data collection thread is still running,it will be stopped";
        stopWorker();
        return true;
    }
    // Handed over before each start, so arguments appended or changed since the last run take
    // effect with this one.
    m_scriptRunner->setScriptArguments(m_scriptArguments);
    m_scriptThread->start(QThread::InheritPriority);
    return true;
}

// Unlike collectData(), which gives up its round when a run is still going, this ends the old run
// and starts a new one in the same call.
void DataCollection::collectDataWithThread()
{
    if (!m_scriptThread)
        return;
    if (m_scriptThread->isRunning()) {
        logDebug(0) << "Previous Data collection thread is still running,it will be restarted";
        stopWorker();
    }
    m_scriptRunner->setScriptArguments(m_scriptArguments);
    m_scriptThread->start(QThread::InheritPriority);
}

// Returns without waiting for either thread. The stop event is not set here, so run() sees the
// flag only when its current wait ends; stop() is the call that wakes the loop and joins it.
void DataCollection::stopDataCollection()
{
    m_stopRequested = true;
    if (m_scriptThread)
        m_scriptThread->quit();
    logDebug(0) << "DataCollection stopped for: " << m_payloadType;
}

bool DataCollection::stop()
{
    logDebug(0) << "DataCollection will be stopped for: " << m_payloadType;
    stopWorker();
    if (isRunning())
        // An event that is closed or was never made fails the thread's wait at once, which ends
        // the thread as the set does.
        static_cast<void>(m_stopEvent.set());
    vplat::joinThread(this);
    logDebug(0) << "DataCollection stopped for: " << m_payloadType;
    return true;
}

void DataCollection::requestRound(bool afterWait)
{
    // The payload, the counters and the worker belong to the object's thread. Invoked by
    // name: a posted functor would be built on this thread and read there through a
    // hand-over inside Qt that ThreadSanitizer cannot see.
    QMetaObject::invokeMethod(this, "collectionRound", Qt::QueuedConnection, Q_ARG(bool, afterWait));
}

// Looked up by its name as text in requestRound(), so a rename here alone still compiles and fails
// only at run time. The first round comes with afterWait false and leaves the sub-interval count
// alone.
void DataCollection::collectionRound(bool afterWait)
{
    if (afterWait && isSubIntervalMode()) {
        ++m_subIntervalCount;
        // With 300000 and 60000 ms the quotient is 5, so every fifth counted round is a full one.
        // The division drops a remainder: 150000 and 60000 ms give 2, a full round after 120000
        // ms.
        if (m_subIntervalCount >= m_intervalMs.load() / m_subIntervalMs.load()) {
            m_subIntervalCount = 0;
            // Stays set until the next counted round, because the script ends after this method
            // has returned and sendAPI() reads the flag only then.
            m_fullIntervalDue = true;
            onFullInterval();
        } else {
            m_fullIntervalDue = false;
        }
    }
    // Emptied for each round, so that keys of the previous result are not sent again as if they
    // were new.
    m_payload = QJsonObject();
    if (!collectData() && afterWait) {
        // The next increment starts the count again.
        m_subIntervalCount = std::numeric_limits<quint32>::max();
        onCollectFailed();
    }
}

// The wait takes its time as an int, so a longer interval is cut into pieces. Unscaled, 4294920000
// ms become 2147483647 and then 2147436353 ms. A signalled handle or a failed wait ends the loop
// at once, and the handles are tested at least once even when the time is 0.
quint32 DataCollection::waitInterval(const QList<vplat::WaitHandle> &handles, qint64 intervalMs)
{
    qint64 remaining = vplat::scaledMs(intervalMs);
    quint32 result = vplat::WaitTimeout;
    do {
        const qint64 piece = qMin<qint64>(remaining, std::numeric_limits<int>::max());
        result = vplat::waitForAny(handles, int(piece));
        remaining -= piece;
    } while (result == vplat::WaitTimeout && remaining > 0);
    return result;
}

void DataCollection::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    logDebug(0) << "Going to start data collection for payload type: " << m_payloadType;
    // Asked for before the first wait, so data is collected at the start and not only after a
    // whole interval.
    requestRound(false);
    QList<vplat::WaitHandle> handles;
    if (m_module)
        handles << m_module->getAgentGoingDownEvent();
    handles << m_stopEvent;
    for (;;) {
        // Read anew in each pass: a changed frequency counts from the next wait on, while a wait
        // under way keeps its length.
        const quint32 interval = m_intervalMs.load();
        if (interval == 0) {
            qWarning() << "Invalid timeout for data collection, it will not be collected : " << m_payloadType;
            return;
        }
        const quint32 timeout = isSubIntervalMode() ? m_subIntervalMs.load() : interval;
        logDebug(0).noquote() << QStringLiteral("Data collection for: %1 , next round in %2 ms")
                                     .arg(m_payloadType)
                                     .arg(vplat::scaledMs(qint64(timeout)));
        const quint32 result = waitInterval(handles, timeout);
        // Only a plain timeout leads to another round. A failed wait ends the loop like a stop
        // does, since repeating it could spin without pause.
        if (result != vplat::WaitTimeout || m_stopRequested.load()) {
            qWarning() << "Got close event or wait failed, going to stop data collection for payload type: "
                       << m_payloadType;
            unInitialize();
            return;
        }
        requestRound(true);
    }
}

void DataCollection::unInitialize()
{
    logDebug(0) << "About to uninitialize DataCollection";
    // On the object's thread, after the rounds already asked for, so no send of theirs
    // races the disconnection. Invoked by name, as requestRound() is, for the same reason.
    QMetaObject::invokeMethod(this, "disconnectAll", Qt::QueuedConnection);
}

void DataCollection::disconnectAll()
{
    // Cuts the connections of this object's own signals, so dataAvailable reaches nobody from here
    // on. Those from the runner to this object are not touched.
    disconnect(this, nullptr, nullptr, nullptr);
}

void DataCollection::onVLScriptProcessfinished(QString scriptPath)
{
    Q_UNUSED(scriptPath)
    logDebug(0) << "DataCollection::onVLScriptProcessfinished";
    // Joined before the file is opened, so the run that wrote it is over when it is read.
    stopWorker();
    const QString output = outputFilePath();
    if (QFile::exists(output)) {
        QJsonArray content;
        if (O1AgentUtils::readJsonFile(output, content)) {
            // Removed once it is read, so that a later run which writes nothing is not credited
            // with this result. A file that cannot be parsed stays.
            QFile::remove(output);
            // Only the first element of the array counts. An empty array or a first element that
            // is no object adds nothing, and sendAPI() then turns the empty payload down.
            const QJsonObject result = content.isEmpty() ? QJsonObject() : content.first().toObject();
            for (auto it = result.constBegin(); it != result.constEnd(); ++it)
                m_payload.insert(it.key(), it.value());
        }
    } else {
        qWarning() << "Data file not found for : " << m_payloadType;
    }
    if (m_payloadType == kProcessData && m_module && m_module->isMultiUserHost()) {
        if (!m_payload.isEmpty())
            addUpnToProcessDataPayload();
        // Comes after the names were added, so this payload carries those the module already held
        // when the script ended.
        m_module->updateSessionUserUPNs();
    }
    if (sendAPI())
        emitPayload();
}

// Nothing is sent for a failed run; the loop goes on, and the next round tries again.
void DataCollection::onVLScriptFinishedWithError(QString scriptPath, int exitCode)
{
    // The worker ends first, so the runner's error text is no longer written.
    stopWorker();
    const QString error = m_scriptRunner ? m_scriptRunner->lastErrorOutput() : QString();
    qWarning().noquote() << "Velmora script: " + scriptPath + " failed with Error Code: " + QString::number(exitCode)
                                + " Error: " + error;
}

// Applies the same test as the end of a script run. The payload has to be filled beforehand, as
// sendAPI() refuses an empty one.
void DataCollection::checkAndSendApi()
{
    if (sendAPI())
        emitPayload();
}

// Belongs after sendAPI(): the version is added once the hash is taken, so it is not part of the
// comparison, and it would make an empty payload look filled. The count restarts, so a full
// interval is measured from the last send.
void DataCollection::emitPayload()
{
    m_subIntervalCount = 0;
    m_payload.insert(QStringLiteral("payLoadVersion"), m_payloadVersion);
    Q_EMIT dataAvailable(m_payload, m_payloadType);
}

// Serves only to notice a change. QJsonObject keeps its keys sorted, so equal contents give equal
// text and hash whatever the order of insertion.
QString DataCollection::computePayloadHash() const
{
    const QByteArray json = QJsonDocument(m_payload).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Md5).toHex());
}

bool DataCollection::sendAPI()
{
    if (m_payload.isEmpty()) {
        qWarning() << "Empty payload for : " << m_payloadType;
        return false;
    }
    // Until a send is acknowledged, each payload with content goes out, changed or not. Its hash
    // is stored as the one that later rounds compare with.
    if (!m_lastSendAcknowledged) {
        m_lastPayloadHash = computePayloadHash();
        return true;
    }
    if (!isSubIntervalMode() && !m_sendOnlyOnChange)
        return true;
    const QString hash = computePayloadHash();
    if (hash != m_lastPayloadHash) {
        logDebug(0) << "Change in hash for: " << m_payloadType;
        m_lastPayloadHash = hash;
        return true;
    }
    // Unchanged data goes out only with a full round, and in the plain mode not at all. With
    // 300000 and 60000 ms, data that stays the same is sent again in the fifth counted round after
    // the last send.
    return isSubIntervalMode() ? m_fullIntervalDue : false;
}

void DataCollection::addUpnToProcessDataPayload()
{
    const QMap<QString, QString> upns = m_module ? m_module->sessionUserUPNs() : QMap<QString, QString>();
    const QString applicationsKey = QStringLiteral("pubApplications");
    const QString usersKey = QStringLiteral("users");
    const QJsonValue applicationsValue = m_payload.value(applicationsKey);
    if (!applicationsValue.isArray())
        return;
    // Only what changes is written back: a payload keeps every key it had and gains none
    // but "userUPN".
    QJsonArray applications = applicationsValue.toArray();
    bool changed = false;
    for (qsizetype a = 0; a < applications.size(); ++a) {
        QJsonObject application = applications.at(a).toObject();
        const QJsonValue usersValue = application.value(usersKey);
        if (!applications.at(a).isObject() || !usersValue.isArray())
            continue;
        QJsonArray users = usersValue.toArray();
        bool usersChanged = false;
        for (qsizetype u = 0; u < users.size(); ++u) {
            QJsonObject user = users.at(u).toObject();
            const QJsonValue sessionId = user.value(QStringLiteral("sessionID"));
            const QJsonValue userName = user.value(QStringLiteral("userName"));
            if (!users.at(u).isObject() || sessionId.isUndefined() || sessionId.isNull() || userName.isUndefined()
                || userName.isNull())
                continue;
            const QString name = userName.toString();
            // For "CORP\anna" this leaves "anna". Without a backslash lastIndexOf() gives -1, so
            // the text is taken from position 0 and stays whole.
            const QString shortName = name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
            // Session 3 and "anna" make "3@anna". The form must match the keys of
            // sessionUserUPNs(), or no name is found and the user goes without one.
            const QString key = QString::number(sessionId.toDouble(), 'g', 6) + QLatin1Char('@') + shortName;
            const auto found = upns.constFind(key);
            if (found == upns.constEnd())
                continue;
            user.insert(QStringLiteral("userUPN"), found.value());
            // Qt's JSON containers hand out copies, so a change has to be put back at each level:
            // user into users, users into application, application into the payload.
            users.replace(u, user);
            usersChanged = true;
        }
        if (usersChanged) {
            application.insert(usersKey, users);
            applications.replace(a, application);
            changed = true;
        }
    }
    if (changed)
        m_payload.insert(applicationsKey, applications);
}

bool DataCollection::checkAndUpdateFrequency(int minutes)
{
    // A negative value ends the collection, 0 restores the interval given at construction, and a
    // positive one sets a new interval in minutes.
    if (minutes < 0) {
        stopDataCollection();
        return false;
    }
    const quint32 current = m_intervalMs.load();
    if (minutes == 0) {
        if (current == m_defaultIntervalMs)
            return false;
        m_intervalMs = m_defaultIntervalMs;
        return true;
    }
    // Multiplied in 64 bits so that the range check sees the true product. The longest frequency
    // that fits is 71582 minutes, or 4294920000 ms; 71583 minutes are refused and the present
    // interval stays.
    const quint64 interval = quint64(minutes) * MinuteMs;
    if (interval > std::numeric_limits<quint32>::max()) {
        qWarning() << "Frequency of " << minutes << " minutes for collection : " << m_payloadType
                   << " is beyond the longest interval, keeping " << current / MinuteMs << " minutes";
        return false;
    }
    if (interval == current)
        return true;
    // Logged after the store, so the log shows from when on the loop can take it: of the
    // waits it logs after this line, only the first may still have read the old interval.
    m_intervalMs = quint32(interval);
    logDebug(0) << "Changing the frequency for collection : " << m_payloadType << " , from: " << current / MinuteMs
                << ", to :" << interval / MinuteMs;
    return true;
}

void DataCollection::updateApiFrequencyArgument()
{
    if (m_payloadType != kProcessData)
        return;
    // The option is found by an item that contains its name, and its value is expected in the item
    // after it.
    const QRegularExpression frequencyOption(QStringLiteral(".*%1.*").arg(QStringLiteral("-apiFrequency")));
    const int at = int(m_scriptArguments.indexOf(frequencyOption));
    // An option that is missing or stands last has no value to replace, so the arguments stay as
    // they are. The value is in seconds: 300000 ms become "300". It reaches the script with the
    // next run.
    if (at >= 0 && at + 1 < m_scriptArguments.size())
        m_scriptArguments[at + 1] = QString::number(m_intervalMs.load() / 1000);
}
