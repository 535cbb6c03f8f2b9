/*
 * Writes events to the event log of the host under the context's root, or empties it. runEventLog
 * strips the verb and hands the rest to runLogon, which fills a Logon from options and lets the
 * log build the records from it, or to runAdd, which converts JSON given inline or in a file. Both
 * gather their complete list of records before a single add call, so bad input is turned away
 * before anything is written. Malformed arguments give exit code 2; unusable JSON, an unknown user
 * or a failed write gives 1.
 */
#include "hostctlcontext.h"

#include "vplat/eventlog.h"
#include "vplat/sim/simhost.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStringList>

namespace {

const QString kUsage = QStringLiteral(
    "eventlog logon DOMAIN USER [--sid S] [--at T] [--phases MS,MS,MS,MS] [--gaps MS,MS,MS,MS]\n"
    "eventlog add CHANNEL JSON|@FILE\neventlog clear");

// Four non-negative millisecond counts, comma-separated.
bool parseSpans(const QString &text, QList<int> *spans)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return false;
    // Cleared first, so a repeated option replaces the earlier spans instead of adding to them. A
    // bad part leaves the list partly filled, which is harmless as runLogon then returns without
    // using it.
    spans->clear();
    for (const QString &part : parts) {
        bool ok = false;
        // Blanks around a number are accepted: "10, 20,30,40" gives 10, 20, 30 and 40. An empty
        // part, as in "10,,30,40", fails the conversion and rejects the whole text.
        const int value = part.trimmed().toInt(&ok);
        if (!ok || value < 0)
            return false;
        spans->append(value);
    }
    return true;
}

// An ISO 8601 time (local when it names no zone) or UTC milliseconds since 1970.
bool parseTime(const QString &text, qint64 *utcMs)
{
    bool isNumber = false;
    // The plain number is tried before the date, so digits alone such as "2024" mean 2024 ms after
    // 1970 and not a year. A negative number is reported as a failure although it has been stored.
    const qint64 ms = text.toLongLong(&isNumber);
    if (isNumber) {
        *utcMs = ms;
        return ms >= 0;
    }
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return false;
    *utcMs = time.toMSecsSinceEpoch();
    return true;
}

// Expects the arguments after the verb: domain, user, then options in any order. Spans that are
// not given stay as a new Logon has them.
int runLogon(HostCtlContext &context, const QStringList &arguments)
{
    if (arguments.size() < 2)
        return context.usageError(kUsage);
    vplat::sim::SimHost::EventLog log{context.root};
    vplat::sim::SimHost::EventLog::Logon logon;
    logon.domain = arguments.at(0);
    logon.user = arguments.at(1);
    // The current time is the default; --at overwrites it below.
    logon.utcMs = QDateTime::currentMSecsSinceEpoch();
    // Options are taken as pairs of name and value, hence the step of two. An option without its
    // value is a usage error, and of a repeated option the last one counts.
    for (int i = 2; i < arguments.size(); i += 2) {
        const QString option = arguments.at(i);
        if (i + 1 >= arguments.size())
            return context.usageError(kUsage);
        const QString value = arguments.at(i + 1);
        bool ok = true;
        if (option == QLatin1String("--sid"))
            logon.sid = value;
        else if (option == QLatin1String("--at"))
            ok = parseTime(value, &logon.utcMs);
        else if (option == QLatin1String("--phases"))
            ok = parseSpans(value, &logon.phasesMs);
        else if (option == QLatin1String("--gaps"))
            ok = parseSpans(value, &logon.gapsMs);
        else
            ok = false;
        if (!ok)
            return context.usageError(kUsage);
    }
    // The look-up runs only when --sid gave nothing, so an explicit SID allows a logon of a user
    // the sessions do not know. An empty --sid value counts as not given.
    if (logon.sid.isEmpty())
        logon.sid = vplat::sim::SimHost::Sessions{context.root}.sidOf(logon.domain, logon.user);
    if (logon.sid.isEmpty()) {
        context.err << "velmora-hostctl: eventlog logon: no user " << logon.domain << "\\" << logon.user
                    << " in sessions.json; give its SID with --sid\n";
        return 1;
    }
    // A logon session and a winlogon of its own, as each logon on the machine has.
    logon.logonId = QRandomGenerator::global()->bounded(0x10000u, 0x7fffffffu);
    // Windows process ids are multiples of four. The upper bound is exclusive, so the result lies
    // between 4 * 100 = 400 and 4 * 2499 = 9996.
    logon.logonProcessId = 4 * QRandomGenerator::global()->bounded(100u, 2500u);
    if (!log.add(log.logonRecords(logon))) {
        context.err << "velmora-hostctl: eventlog logon: cannot write the event log of " << context.root << "\n";
        return 1;
    }
    // The time is printed in UTC even when --at was given as local time.
    context.out << "logon of " << logon.domain << "\\" << logon.user << " (" << logon.sid << ") at "
                << QDateTime::fromMSecsSinceEpoch(logon.utcMs, Qt::UTC).toString(Qt::ISODateWithMs)
                << ", logon id 0x" << QString::number(logon.logonId, 16) << "\n";
    return 0;
}

// Expects the channel and the event text. A leading @ marks a file name; JSON cannot begin with
// that character, so inline text is not mistaken for one.
int runAdd(HostCtlContext &context, const QStringList &arguments)
{
    if (arguments.size() != 2)
        return context.usageError(kUsage);
    QByteArray text = arguments.at(1).toUtf8();
    if (text.startsWith('@')) {
        QFile file(QString::fromUtf8(text.mid(1)));
        if (!file.open(QIODevice::ReadOnly)) {
            context.err << "velmora-hostctl: eventlog add: cannot read " << file.fileName() << "\n";
            return 1;
        }
        text = file.readAll();
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !(document.isObject() || document.isArray())) {
        context.err << "velmora-hostctl: eventlog add: an event is a JSON object (or an array of them)\n";
        return 1;
    }
    // A single object is wrapped in an array, so one loop serves both forms.
    const QJsonArray objects = document.isArray() ? document.array() : QJsonArray{document.object()};
    QList<vplat::EvtRecord> events;
    for (const QJsonValue &value : objects) {
        vplat::EvtRecord event;
        QString reason;
        // The object test comes first, so recordFromJson sees only objects. When that test is the
        // one that fails, reason is still empty and the general message is printed instead.
        if (!value.isObject() || !vplat::EventLog::recordFromJson(value.toObject(), arguments.at(0), &event, &reason)) {
            context.err << "velmora-hostctl: eventlog add: "
                        << (reason.isEmpty() ? QStringLiteral("an event is a JSON object") : reason) << "\n";
            return 1;
        }
        events.append(event);
    }
    // Reached only once each entry has been converted: with three events and a bad second one, the
    // first is not written either.
    if (!vplat::sim::SimHost::EventLog{context.root}.add(events)) {
        context.err << "velmora-hostctl: eventlog add: cannot write the event log of " << context.root << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

// mid(1) drops the verb, so the helpers count their arguments from 0. clear takes nothing further,
// and with an extra argument it falls through to the usage error.
int runEventLog(HostCtlContext &context, const QStringList &arguments)
{
    const QString verb = arguments.value(0);
    if (verb == QLatin1String("logon"))
        return runLogon(context, arguments.mid(1));
    if (verb == QLatin1String("add"))
        return runAdd(context, arguments.mid(1));
    if (verb == QLatin1String("clear") && arguments.size() == 1) {
        if (!vplat::sim::SimHost::EventLog{context.root}.clear()) {
            context.err << "velmora-hostctl: eventlog clear: cannot write the event log of " << context.root << "\n";
            return 1;
        }
        return 0;
    }
    return context.usageError(kUsage);
}
