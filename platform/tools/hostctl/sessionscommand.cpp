/*
 * Carries out the session verbs on the sessions kept under the context's root. runSessions
 * dispatches them: logon and list have argument forms of their own, while the other verbs share
 * one path that reads the session id, checks what follows it and then calls the matching Sessions
 * method. Arguments are checked before the call that changes a session. A call that fails leaves
 * its reason in why, which failed prints with the verb.
 */
#include "hostctlcommand.h"

#include "vplat/sim/simhost.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

// Takes the text from the command table, printing each entry named sessions, so a changed usage
// line needs no edit here.
int usage(HostCtlContext &context)
{
    context.err << "velmora-hostctl: usage:\n";
    for (const HostCtlCommand &command : HostCtlCommand::all()) {
        if (command.name == QLatin1String("sessions"))
            context.err << command.usage << "\n";
    }
    return 1;
}

// Returns 1 so that a caller can report and leave in one statement.
int failed(HostCtlContext &context, const QString &verb, const QString &why)
{
    context.err << "velmora-hostctl: sessions " << verb << ": " << why << "\n";
    return 1;
}

// Accepts decimal numbers from 0 to 4294967295. On failure toUInt gives 0, so *id is overwritten
// either way. Zero passes here; logon refuses it itself.
bool readId(const QString &text, quint32 *id)
{
    bool ok = false;
    *id = text.toUInt(&ok);
    return ok;
}

// A negative number is refused but is already stored in *seconds, so the value counts only when
// this returns true.
bool readSeconds(const QString &text, qint64 *seconds)
{
    bool ok = false;
    *seconds = text.toLongLong(&ok);
    return ok && *seconds >= 0;
}

// Takes the list by value because it consumes it from the front: domain, user, then options in any
// order. A repeated option keeps its last value.
int logon(HostCtlContext &context, QStringList arguments)
{
    if (arguments.size() < 2)
        return failed(context, QStringLiteral("logon"), QStringLiteral("needs DOMAIN and USER"));
    const QString domain = arguments.takeFirst();
    const QString user = arguments.takeFirst();
    vplat::sim::SimHost::Sessions::LogonOptions options;
    while (!arguments.isEmpty()) {
        const QString option = arguments.takeFirst();
        // The one option without a value, so it is handled before the check for one and may stand
        // last.
        if (option == QLatin1String("--drives")) {
            options.redirectedDrives = true;
            continue;
        }
        if (arguments.isEmpty())
            return failed(context, QStringLiteral("logon"), option + QStringLiteral(" needs a value"));
        const QString value = arguments.takeFirst();
        if (option == QLatin1String("--id")) {
            // Zero cannot be asked for, since a returned id of 0 means below that the logon
            // failed.
            if (!readId(value, &options.id) || options.id == 0)
                return failed(context, QStringLiteral("logon"), QStringLiteral("bad session id ") + value);
        } else if (option == QLatin1String("--upn")) {
            options.upn = value;
        } else if (option == QLatin1String("--program")) {
            options.initialProgram = value;
        } else if (option == QLatin1String("--client")) {
            options.client = value;
        } else if (option == QLatin1String("--ago")) {
            if (!readSeconds(value, &options.agoSeconds))
                return failed(context, QStringLiteral("logon"), QStringLiteral("bad seconds ") + value);
        } else {
            return failed(context, QStringLiteral("logon"), QStringLiteral("unknown option ") + option);
        }
    }
    QString why;
    const quint32 id = vplat::sim::SimHost::Sessions{context.root}.logon(domain, user, options, &why);
    if (id == 0)
        return failed(context, QStringLiteral("logon"), why);
    context.out << id << "\n";
    return 0;
}

int list(HostCtlContext &context)
{
    const QJsonArray sessions = vplat::sim::SimHost::Sessions{context.root}.list();
    for (const QJsonValue &value : sessions) {
        const QJsonObject session = value.toObject();
        const QString user = session.value(QLatin1String("user")).toString();
        // JSON numbers are read as doubles, which hold every 32-bit id exactly. The cast makes the
        // stream print a plain integer; as a double, 2000000 would come out as 2e+06.
        context.out << qint64(session.value(QLatin1String("id")).toDouble()) << " "
                    << vplat::sim::SimHost::Sessions::stateText(session.value(QLatin1String("state")).toInt(0)) << " "
                    << session.value(QLatin1String("station")).toString();
        // A session without a user ends after its station, so a reader of these lines must expect
        // three fields or four.
        if (!user.isEmpty())
            context.out << " " << session.value(QLatin1String("domain")).toString() << "\\" << user;
        context.out << "\n";
    }
    return 0;
}

}  // namespace

int runSessions(HostCtlContext &context, const QStringList &arguments)
{
    const QString verb = arguments.value(0);
    QStringList rest = arguments.mid(1);
    if (verb == QLatin1String("logon"))
        return logon(context, rest);
    if (verb == QLatin1String("list")) {
        if (!rest.isEmpty())
            return failed(context, verb, QStringLiteral("takes no arguments"));
        return list(context);
    }
    // Each verb listed here needs its own branch below: the last else runs purge, so a verb added
    // without one would purge the session.
    static const QStringList byId{QStringLiteral("disconnect"), QStringLiteral("reconnect"), QStringLiteral("logoff"),
                                  QStringLiteral("reset"),      QStringLiteral("purge"),     QStringLiteral("idle"),
                                  QStringLiteral("perf")};
    if (!byId.contains(verb))
        return usage(context);
    vplat::sim::SimHost::Sessions sessions{context.root};
    quint32 id = 0;
    // The empty check comes first because first() needs an element; value(0) gives an empty text
    // for the message when the id is missing.
    if (rest.isEmpty() || !readId(rest.first(), &id))
        return failed(context, verb, QStringLiteral("bad session id ") + rest.value(0));
    rest.removeFirst();
    QString why;
    bool done = false;
    if (verb == QLatin1String("disconnect")) {
        qint64 ago = 0;
        // Allows nothing or exactly "--ago SECONDS". The size is tested first, which keeps first()
        // and at(1) in range. "disconnect 3 --ago 60" passes 60, and without the option ago stays
        // 0.
        if (!(rest.isEmpty() || (rest.size() == 2 && rest.first() == QLatin1String("--ago") && readSeconds(rest.at(1), &ago))))
            return failed(context, verb, QStringLiteral("bad arguments ") + rest.join(QLatin1Char(' ')));
        done = sessions.disconnect(id, ago, &why);
    } else if (verb == QLatin1String("idle")) {
        qint64 seconds = 0;
        if (rest.size() != 1 || !readSeconds(rest.first(), &seconds))
            return failed(context, verb, QStringLiteral("bad seconds ") + rest.join(QLatin1Char(' ')));
        done = sessions.setIdle(id, seconds, &why);
    } else if (verb == QLatin1String("perf")) {
        // A missing argument parses as empty text into a null document, which the isObject check
        // below turns away.
        const QJsonDocument counters = QJsonDocument::fromJson(rest.value(0).toUtf8());
        if (rest.size() != 1 || !counters.isObject())
            return failed(context, verb, QStringLiteral("needs one JSON object of counters"));
        // Catches extra arguments for all the verbs after it, so their branches need no check.
        // Verbs that take more than the id must be handled above it.
        done = sessions.setPerf(id, counters.object(), &why);
    } else if (!rest.isEmpty()) {
        return failed(context, verb, QStringLiteral("takes only the session id"));
    } else if (verb == QLatin1String("reconnect")) {
        done = sessions.reconnect(id, &why);
    } else if (verb == QLatin1String("logoff")) {
        done = sessions.logoff(id, &why);
    } else if (verb == QLatin1String("reset")) {
        done = sessions.reset(id, &why);
    } else {
        done = sessions.purge(id, &why);
    }
    return done ? 0 : failed(context, verb, why);
}
