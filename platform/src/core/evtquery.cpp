/*
 * Parses a small subset of the event-log query language and tests records against the result.
 * Parsing has two stages: the XML envelope yields the channel and the select text, then a
 * recursive-descent parser on a one-token lexer turns that text into clauses. The clauses are
 * joined by "and", so a record has to meet all of them. Text outside the subset is an error with a
 * fragment for the log, never silently ignored. The event id and time bound can also be asked for
 * separately, to narrow a search before the full test.
 */
#include "vplat/evtquery.h"

#include <QXmlStreamReader>

namespace vplat::evtquery {

namespace {

// The fragment shown for a failure: the text from there, at most a line's worth.
QString fragmentFrom(const QString &text, qsizetype position)
{
    // An offset outside the text is moved to its nearest end, so a failure at the very end gives
    // an empty fragment.
    return text.mid(qBound<qsizetype>(0, position, text.size()), 80);
}

// The envelope: one Query with its Path, one Select with text only.
bool readEnvelope(const QString &text, QString *channel, QString *select, QString *unparsed)
{
    QXmlStreamReader xml(text);
    // The steps only move forward, so a second Query or Select finds no branch that accepts it and
    // fails.
    enum Step { Start, InList, InQuery, InSelect, AfterSelect, AfterQuery, Done } step = Start;
    const auto fail = [&]() {
        if (unparsed)
            *unparsed = fragmentFrom(text, qsizetype(xml.characterOffset()));
        return false;
    };
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartDocument:
        case QXmlStreamReader::EndDocument:
            break;
        case QXmlStreamReader::StartElement: {
            const QXmlStreamAttributes attributes = xml.attributes();
            if (step == Start && xml.name() == QLatin1String("QueryList") && attributes.isEmpty()) {
                step = InList;
            } else if (step == InList && xml.name() == QLatin1String("Query") && attributes.size() == 1
                       && attributes.first().name() == QLatin1String("Path")
                       && !attributes.first().value().isEmpty()) {
                *channel = attributes.first().value().toString();
                step = InQuery;
            } else if (step == InQuery && xml.name() == QLatin1String("Select") && attributes.isEmpty()) {
                step = InSelect;
            } else {
                return fail();
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            // Names need no check here, because the reader itself reports a closing tag that does
            // not match. Select, Query and QueryList close in turn; a list or query closed while
            // still empty fails.
            if (step == InSelect)
                step = AfterSelect;
            else if (step == AfterSelect)
                step = AfterQuery;
            else if (step == AfterQuery)
                step = Done;
            else
                return fail();
            break;
        case QXmlStreamReader::Characters:
            // Appended, since the reader may deliver the text in several pieces. Escaped
            // characters, such as the greater-than sign of a time clause, arrive already decoded.
            if (step == InSelect)
                select->append(xml.text());
            else if (!xml.isWhitespace())
                return fail();
            break;
        default:   // comments, processing instructions, DTDs, entity references
            return fail();
        }
    }
    if (xml.hasError() || step != Done)
        return fail();
    return true;
}

// For a Literal, text excludes the quotes while position is that of the opening quote.
struct Token {
    enum Kind { End, Name, Literal, Number, Symbol, Invalid };
    Kind kind = End;
    QString text;
    qsizetype position = 0;
};

// Keeps one token of lookahead, read in the constructor so that peek works at once. It refers to
// the caller's text, which has to outlive it.
class Lexer {
public:
    explicit Lexer(const QString &text)
        : m_text(text)
    {
        advance();
    }

    const Token &peek() const { return m_current; }

    // Copied first, because advance overwrites the current token.
    Token take()
    {
        const Token token = m_current;
        advance();
        return token;
    }

private:
    void advance()
    {
        while (m_pos < m_text.size() && m_text.at(m_pos).isSpace())
            ++m_pos;
        // Set before the end test, so running out of text leaves an End token positioned behind
        // the last character.
        m_current = Token{Token::End, {}, m_pos};
        if (m_pos >= m_text.size())
            return;
        const QChar c = m_text.at(m_pos);
        const qsizetype start = m_pos;
        if (c.isLetter() || c == QLatin1Char('_')) {
            while (m_pos < m_text.size()
                   && (m_text.at(m_pos).isLetterOrNumber() || m_text.at(m_pos) == QLatin1Char('_')))
                ++m_pos;
            m_current = Token{Token::Name, m_text.mid(start, m_pos - start), start};
        } else if (c.isDigit()) {
            // Digits only: a sign or a decimal point is not part of a number and becomes an
            // Invalid token.
            while (m_pos < m_text.size() && m_text.at(m_pos).isDigit())
                ++m_pos;
            m_current = Token{Token::Number, m_text.mid(start, m_pos - start), start};
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            // An XPath literal has no escapes: it ends at the next quote of its kind.
            const qsizetype end = m_text.indexOf(c, start + 1);
            if (end < 0) {
                m_current = Token{Token::Invalid, QString(c), start};
                // Without a closing quote nothing after it can be split sensibly, so the rest is
                // given up.
                m_pos = m_text.size();
                return;
            }
            m_current = Token{Token::Literal, m_text.mid(start + 1, end - start - 1), start};
            m_pos = end + 1;
        } else if (QStringLiteral("*[]()=>@").contains(c)) {
            ++m_pos;
            m_current = Token{Token::Symbol, QString(c), start};
        } else {
            // The position stays on the bad character. No parser rule accepts an Invalid token, so
            // parsing stops here and the fragment starts with it.
            m_current = Token{Token::Invalid, QString(c), start};
        }
    }

    const QString &m_text;
    qsizetype m_pos = 0;
    Token m_current;
};

// The helpers take a token only if it fits. After a mismatch the lexer still stands on the
// offending token, and that is where unparsed starts.
class Parser {
public:
    explicit Parser(const QString &text)
        : m_text(text)
        , m_lexer(text)
    {
    }

    // Needs at least one clause and nothing behind the last one, so an empty select fails. On
    // failure out may already hold earlier clauses; parse therefore collects into a local query.
    bool clauses(QList<Clause> *out)
    {
        do {
            Clause clause;
            if (!this->clause(&clause))
                return false;
            out->append(clause);
        } while (word("and"));
        return m_lexer.peek().kind == Token::End;
    }

    QString unparsed() const { return fragmentFrom(m_text, m_lexer.peek().position); }

private:
    bool symbol(char c)
    {
        const Token &token = m_lexer.peek();
        // The kind is tested first because an End token has empty text and no character 0.
        if (token.kind != Token::Symbol || token.text.at(0) != QLatin1Char(c))
            return false;
        m_lexer.take();
        return true;
    }

    // Compares case exactly: "And" is not taken as "and".
    bool word(const char *name)
    {
        const Token &token = m_lexer.peek();
        if (token.kind != Token::Name || token.text != QLatin1String(name))
            return false;
        m_lexer.take();
        return true;
    }

    bool literal(QString *value)
    {
        if (m_lexer.peek().kind != Token::Literal)
            return false;
        *value = m_lexer.take().text;
        return true;
    }

    // One clause has the form *[System[...]] or *[EventData[...]]. The conditions are chained with
    // || so that tokens are consumed strictly from left to right.
    bool clause(Clause *clause)
    {
        if (!symbol('*') || !symbol('['))
            return false;
        if (word("System")) {
            if (!symbol('[') || !systemPredicate(clause) || !symbol(']'))
                return false;
        } else if (word("EventData")) {
            if (!symbol('[') || !dataPredicate(clause) || !symbol(']'))
                return false;
        } else {
            return false;
        }
        return symbol(']');
    }

    // Knows three forms: (EventID=7), with the number plain or quoted,
    // TimeCreated[@SystemTime>'...'] and Security[@UserID='...'].
    bool systemPredicate(Clause *clause)
    {
        if (symbol('(')) {
            if (!word("EventID") || !symbol('='))
                return false;
            QString number;
            if (m_lexer.peek().kind == Token::Number)
                number = m_lexer.take().text;
            else if (!literal(&number))
                return false;
            bool ok = false;
            clause->eventId = number.toUInt(&ok);
            // A quoted number can contain anything, so the first character must be a digit: '+7'
            // is refused whatever the conversion makes of it.
            if (!ok || number.isEmpty() || !number.at(0).isDigit())
                return false;
            clause->kind = Clause::EventId;
            return symbol(')');
        }
        if (word("TimeCreated")) {
            QString time;
            if (!symbol('[') || !symbol('@') || !word("SystemTime") || !symbol('>') || !literal(&time))
                return false;
            // The literal is turned into ticks here, so a malformed time fails the parse and
            // matching just compares integers.
            if (!EventLog::parseSystemTime(time, &clause->after))
                return false;
            clause->kind = Clause::TimeAfter;
            return symbol(']');
        }
        if (word("Security")) {
            QString sid;
            if (!symbol('[') || !symbol('@') || !word("UserID") || !symbol('=') || !literal(&sid))
                return false;
            clause->kind = Clause::UserId;
            clause->values = QStringList{sid};
            return symbol(']');
        }
        return false;
    }

    // Knows two forms: Data[@Name='x']='v' for one value, and Data[@Name='x'] and (Data='a' or
    // Data='b') for a choice of values.
    bool dataPredicate(Clause *clause)
    {
        if (!word("Data") || !symbol('[') || !symbol('@') || !word("Name") || !symbol('=')
            || !literal(&clause->dataName) || !symbol(']'))
            return false;
        clause->kind = Clause::DataEquals;
        QString value;
        if (symbol('=')) {
            if (!literal(&value))
                return false;
            clause->values = QStringList{value};
            return true;
        }
        // This "and" stands inside the EventData brackets, so it is not confused with the one that
        // joins clauses.
        if (!word("and") || !symbol('('))
            return false;
        do {
            if (!word("Data") || !symbol('=') || !literal(&value))
                return false;
            clause->values.append(value);
        } while (word("or"));
        return symbol(')');
    }

    const QString &m_text;
    Lexer m_lexer;
};

bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Reads decimal or 0x text, so "0x1F" gives 31. A text that starts with neither a digit nor 0x
// leaves ok false and gives no number.
std::optional<quint64> numberLiteral(const QString &text)
{
    bool ok = false;
    quint64 value = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = text.mid(2).toULongLong(&ok, 16);
    else if (!text.isEmpty() && text.at(0).isDigit())
        value = text.toULongLong(&ok, 10);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

// The record's stored type decides how the literal is read. Numbers compare by value, so '0x10'
// equals a UInt32 of 16; Guid and Sid compare as text without regard to case. Null equals nothing.
bool valueEquals(const EvtValue &value, const QString &literal)
{
    switch (value.type) {
    case EvtVarTypeString:
    case EvtVarTypeSid:
    case EvtVarTypeGuid:
        return sameText(value.value.toString(), literal);
    case EvtVarTypeByte:
    case EvtVarTypeUInt16:
    case EvtVarTypeUInt32:
    case EvtVarTypeUInt64:
    case EvtVarTypeHexInt32:
    case EvtVarTypeHexInt64: {
        const std::optional<quint64> number = numberLiteral(literal);
        return number && *number == value.value.toULongLong();
    }
    case EvtVarTypeFileTime: {
        qint64 time = 0;
        // Compares ticks, so fractions written .5 and .5000000 are the same time.
        return EventLog::parseSystemTime(literal, &time) && quint64(time) == value.value.toULongLong();
    }
    default:
        return false;
    }
}

bool clauseMatches(const Clause &clause, const EvtRecord &record)
{
    switch (clause.kind) {
    case Clause::EventId:
        return record.eventId == clause.eventId;
    case Clause::TimeAfter:
        // Strictly later, which the starting point and the stop test in EventLog rely on as well.
        return record.timeCreated > clause.after;
    case Clause::UserId:
        // A record without a SID never matches. The parser stores exactly one value for this kind
        // of clause, so first has something to return.
        return !record.userSid.isEmpty() && sameText(record.userSid, clause.values.first());
    case Clause::DataEquals:
        // The search goes on after a name whose value differs, because a record may hold several
        // items of the same name; one fitting pair is enough.
        for (const auto &item : record.data) {
            if (!sameText(item.first, clause.dataName))
                continue;
            for (const QString &wanted : clause.values) {
                if (valueEquals(item.second, wanted))
                    return true;
            }
        }
        return false;
    }
    return false;
}

}  // namespace

// Writes *query only on success. The fragment comes from the whole XML if the envelope fails, but
// from the decoded select text if a clause does.
bool parse(const QString &text, Query *query, QString *unparsed)
{
    Query parsed;
    QString select;
    if (!readEnvelope(text, &parsed.channel, &select, unparsed))
        return false;
    Parser parser(select);
    if (!parser.clauses(&parsed.clauses)) {
        if (unparsed)
            *unparsed = parser.unparsed();
        return false;
    }
    *query = parsed;
    return true;
}

// A query without clauses would match every record; parse never produces one.
bool matches(const Query &query, const EvtRecord &record)
{
    for (const Clause &clause : query.clauses) {
        if (!clauseMatches(clause, record))
            return false;
    }
    return true;
}

// Returns the first EventID clause. Any others still count in matches, so the result serves to
// narrow a search, not to replace the test.
std::optional<quint32> eventId(const Query &query)
{
    for (const Clause &clause : query.clauses) {
        if (clause.kind == Clause::EventId)
            return clause.eventId;
    }
    return std::nullopt;
}

// All clauses must hold, so the latest bound is the one that counts: with bounds 10 and 20 the
// result is 20.
std::optional<qint64> earliestAfter(const Query &query)
{
    std::optional<qint64> bound;
    for (const Clause &clause : query.clauses) {
        if (clause.kind == Clause::TimeAfter && (!bound || clause.after > *bound))
            bound = clause.after;
    }
    return bound;
}

}  // namespace vplat::evtquery
