/*
 * Recognises one form of event query by regular expressions and looks it up in the host's event
 * log. The outer pattern cuts out the hashtable and the inner ones pick its entries. A result of
 * -1 means the command is not for this handler, and main then tries the next built-in; it is
 * returned before anything is printed. Once a log and ids are found, the result is 0 with one line
 * of output or 1 with an error.
 */
#include "vplat/eventlog.h"
#include "vplat/host.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>
#include <QTextStream>

namespace {

// A PowerShell single-quoted literal's text: a doubled quote inside it is one quote.
const QString kQuoted = QStringLiteral(R"('((?:[^']|'')*)')");

// Expects the text that kQuoted captured, without its outer quotes: it''s becomes it's. The copy
// is needed because replace changes the string in place.
QString unquoted(const QString &literal)
{
    return QString(literal).replace(QStringLiteral("''"), QStringLiteral("'"));
}

}  // namespace

// get-winevent -FilterHashtable @{Logname='System';ID='41','6008'; StartTime =(Get-Date
// -Date '<local time>') } -MaxEvents 1, answered from the event log: the newest event of
// the log with one of the ids at or after the start time as one line, else PowerShell's
// "No events were found…" error.
int runGetWinEvent(const QStringList &arguments)
{
    const QString command = arguments.join(QLatin1Char(' '));
    // The greedy match runs to the last closing brace, and the dot option lets the table span
    // several lines.
    static const QRegularExpression filter(QStringLiteral(R"(^\s*get-winevent\s+-FilterHashtable\s*@\{(.*)\})"),
                                           QRegularExpression::CaseInsensitiveOption
                                               | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch table = filter.match(command);
    if (!table.hasMatch())
        return -1;
    const QString entries = table.captured(1);
    static const QRegularExpression logName(QStringLiteral(R"(Logname\s*=\s*)") + kQuoted,
                                            QRegularExpression::CaseInsensitiveOption);
    // The word boundary keeps ID from matching at the end of a longer key. Each number must be
    // quoted, and the capture holds the whole list, such as '41','6008'.
    static const QRegularExpression idList(QStringLiteral(R"(\bID\s*=\s*('\d+'(?:\s*,\s*'\d+')*))"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression startTime(QStringLiteral(R"(StartTime\s*=\s*\(\s*Get-Date\s+-Date\s+)") + kQuoted
                                                  + QStringLiteral(R"(\s*\))"),
                                              QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch log = logName.match(entries);
    const QRegularExpressionMatch ids = idList.match(entries);
    // The log and the ids are required; the start time may be absent.
    if (!log.hasMatch() || !ids.hasMatch())
        return -1;

    QTextStream out(stdout);
    QTextStream err(stderr);
    // Without a StartTime the lower bound stays at the epoch, 1970.
    qint64 fromUtcMs = 0;
    const QRegularExpressionMatch start = startTime.match(entries);
    if (start.hasMatch()) {
        const QString text = unquoted(start.captured(1));
        // An ISO text without an offset is read as local time; toMSecsSinceEpoch then gives the
        // UTC value that the search takes.
        const QDateTime local = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!local.isValid()) {
            err << "Get-Date : Cannot bind parameter 'Date'. Cannot convert value \"" << text
                << "\" to type \"System.DateTime\".\n";
            return 1;
        }
        fromUtcMs = local.toMSecsSinceEpoch();
    }
    QList<quint32> eventIds;
    static const QRegularExpression number(QStringLiteral(R"(\d+)"));
    // Picks the digits out of the quoted list, so '41','6008' gives 41 and 6008.
    for (auto it = number.globalMatch(ids.captured(1)); it.hasNext();)
        eventIds.append(it.next().captured(0).toUInt());

    const QString channel = unquoted(log.captured(1));
    vplat::EventLog eventLog = vplat::Host::instance().eventLog();
    // Checked before the search so that an unknown log gets a different error from a log without a
    // matching event.
    if (!eventLog.channelExists(channel)) {
        err << "get-winevent : There is not an event log on the localhost computer that matches \"" << channel
            << "\".\n";
        return 1;
    }
    const std::optional<vplat::EvtRecord> event = eventLog.newest(channel, eventIds, fromUtcMs);
    if (!event) {
        err << "get-winevent : No events were found that match the specified selection criteria.\n";
        return 1;
    }
    // The record's file time goes through milliseconds to local time, the same clock that the
    // StartTime text is read in.
    const QDateTime created =
        QDateTime::fromMSecsSinceEpoch(vplat::EventLog::msFromFileTime(event->timeCreated)).toLocalTime();
    out << created.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) << "  " << event->eventId << "  " << event->provider
        << "\n";
    return 0;
}
