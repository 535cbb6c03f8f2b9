/*
 * Prints the journal of one kind as compact JSON, one entry a line, and with tail keeps printing
 * as the journal grows. printFrom rereads the journal and returns the index to continue from,
 * which runJournal carries from call to call. While following, the watcher only sets an event; the
 * reading and printing happen in the waiting loop.
 */
#include "hostctlcontext.h"

#include "vplat/hostwatcher.h"
#include "vplat/journal.h"
#include "vplat/wait.h"

#include <QJsonDocument>
#include <QStringList>

namespace {

// The result never goes back: with first at 5 and only 2 entries present, nothing is printed and 5
// is returned. The flush is needed because the following loop may wait indefinitely with lines
// still in the stream's buffer.
qsizetype printFrom(HostCtlContext &context, const QString &kind, qsizetype first)
{
    const QList<QJsonObject> entries = vplat::Journal(context.root).entries(kind);
    for (qsizetype i = first; i < entries.size(); ++i)
        context.out << QString::fromUtf8(QJsonDocument(entries.at(i)).toJson(QJsonDocument::Compact)) << "\n";
    context.out.flush();
    return qMax(first, entries.size());
}

// The kind becomes part of a file name under journal/, so it must not be empty, contain a slash or
// begin with a dot.
bool validKind(const QString &kind)
{
    return !kind.isEmpty() && !kind.contains(QLatin1Char('/')) && !kind.startsWith(QLatin1Char('.'));
}

}  // namespace

int runJournal(HostCtlContext &context, const QStringList &arguments)
{
    const bool follow = arguments.size() == 2 && arguments.first() == QLatin1String("tail");
    // "journal tail" without a kind is not an error: follow is false, and "tail" itself is taken
    // as the kind.
    if (arguments.size() != (follow ? 2 : 1) || !validKind(arguments.last()))
        return context.usageError(QStringLiteral("journal KIND | journal tail KIND"));
    const QString kind = arguments.last();
    qsizetype printed = printFrom(context, kind, 0);
    if (!follow)
        return 0;

    // Follows the journal until the tool is ended.
    vplat::Event changed = vplat::Event::create(false, false);
    vplat::HostWatcher watcher;
    // The wait's own event, which nothing closes: it takes every set.
    watcher.listen(QStringLiteral("journal/") + kind + QStringLiteral(".jsonl"),
                   [changed](const QString &) mutable { static_cast<void>(changed.set()); });
    if (!watcher.start(context.root)) {
        context.err << "velmora-hostctl: cannot watch " << context.root << "\n";
        return 1;
    }
    // Entries added after the first printing but before the watcher started set no event. This
    // second pass prints them without waiting for the next change.
    printed = printFrom(context, kind, printed);
    while (vplat::waitForOne(changed, vplat::Infinite) == vplat::WaitObject0)
        printed = printFrom(context, kind, printed);
    return 1;
}
