// The simulated event log's query parser over arbitrary bytes: it must never crash, and a
// query it accepts must name a channel and hold clauses whole enough to match with.
#include "vplat/codes.h"
#include "vplat/eventlog.h"
#include "vplat/evtquery.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <cstdlib>

namespace {

void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

// Events with a value of every type the parser compares.
QList<vplat::EvtRecord> records()
{
    using vplat::EvtValue;
    vplat::EvtRecord logon;
    logon.channel = QStringLiteral("Security");
    logon.eventId = 4624;
    logon.timeCreated = vplat::EventLog::fileTimeFromMs(1714550400500);
    logon.userSid = QStringLiteral("S-1-5-18");
    logon.data = {{QStringLiteral("TargetUserName"), EvtValue{vplat::EvtVarTypeString, QStringLiteral("alice")}},
                  {QStringLiteral("TargetUserSid"), EvtValue{vplat::EvtVarTypeSid, QStringLiteral("S-1-5-21-1")}},
                  {QStringLiteral("TargetLogonId"),
                   EvtValue{vplat::EvtVarTypeHexInt64, QVariant::fromValue<quint64>(0x1a2b3)}},
                  {QStringLiteral("LogonType"), EvtValue{vplat::EvtVarTypeUInt32, QVariant::fromValue<quint32>(10)}},
                  {QStringLiteral("When"),
                   EvtValue{vplat::EvtVarTypeFileTime, QVariant::fromValue<quint64>(quint64(logon.timeCreated))}},
                  {QStringLiteral("Nothing"), EvtValue{}}};
    vplat::EvtRecord bare;
    bare.channel = QStringLiteral("System");
    bare.eventId = 6008;
    bare.qualifiers = 0x8000;
    return {logon, bare};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qInstallMessageHandler(silence), true);
    Q_UNUSED(quiet)
    static const QList<vplat::EvtRecord> events = records();
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    vplat::evtquery::Query query;
    QString unparsed;
    if (!vplat::evtquery::parse(text, &query, &unparsed))
        return 0;
    if (query.channel.isEmpty() || query.clauses.isEmpty())
        abort();
    for (const vplat::evtquery::Clause &clause : std::as_const(query.clauses)) {
        if ((clause.kind == vplat::evtquery::Clause::UserId && clause.values.size() != 1)
            || (clause.kind == vplat::evtquery::Clause::DataEquals && clause.values.isEmpty()))
            abort();
    }
    for (const vplat::EvtRecord &event : events) {
        const bool matched = vplat::evtquery::matches(query, event);
        // Every match has the id and lies past the bound the query names.
        const auto id = vplat::evtquery::eventId(query);
        const auto after = vplat::evtquery::earliestAfter(query);
        if (matched && ((id && *id != event.eventId) || (after && event.timeCreated <= *after)))
            abort();
    }
    return 0;
}
