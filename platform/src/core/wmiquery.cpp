/*
 * Turns WQL text and object paths into Query and ObjectPath values, then tests WmiObject instances
 * against them. Both parsers pull tokens from a forward-only Lexer that cannot step back, so the
 * order of the next() calls is the grammar itself. Literals become typed values in literalOf, and
 * matches and matchesKeys both compare through comparable, so queries and paths share one rule for
 * types, letter case and NULL. The parsers fill a local result and write the caller's output only
 * on success.
 */
#include "core/wmiquery.h"

#include "vplat/errors.h"

#include <QLocale>

namespace vplat::wql {

namespace {

// For Text, the text is the content with quotes and escaping backslashes removed. For Invalid, it
// is the character that fits no token, or what was read of an unclosed literal.
struct Token {
    enum Kind { End, Word, Star, Text, Number, Operator, Comma, Dot, Equals, At, Invalid } kind = End;
    QString text;
};

class Lexer {
public:
    explicit Lexer(const QString &text)
        : m_text(text)
    {
    }

    // At the end of the text the position stays put, so further calls keep returning End. Bad
    // input comes back as Invalid and is rejected by the parsers, which accept just the kinds they
    // ask for.
    Token next()
    {
        while (m_pos < m_text.size() && m_text.at(m_pos).isSpace())
            ++m_pos;
        if (m_pos >= m_text.size())
            return {Token::End, {}};
        const QChar c = m_text.at(m_pos);
        if (c.isLetter() || c == QLatin1Char('_')) {
            const int start = m_pos;
            while (m_pos < m_text.size() && (m_text.at(m_pos).isLetterOrNumber() || m_text.at(m_pos) == QLatin1Char('_')))
                ++m_pos;
            return {Token::Word, m_text.mid(start, m_pos - start)};
        }
        // A minus sign belongs to a number only when a digit follows directly: "-5" is one Number,
        // while "- 5" starts with an Invalid token.
        if (c.isDigit() || (c == QLatin1Char('-') && m_pos + 1 < m_text.size() && m_text.at(m_pos + 1).isDigit())) {
            const int start = m_pos++;
            // Digits and dots are taken greedily, so "1.2.3" is a single token here and is refused
            // later, when literalOf converts it.
            while (m_pos < m_text.size() && (m_text.at(m_pos).isDigit() || m_text.at(m_pos) == QLatin1Char('.')))
                ++m_pos;
            return {Token::Number, m_text.mid(start, m_pos - start)};
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"'))
            return quoted(c);
        // The character is consumed before the switch, so m_pos already points at the possible
        // second half of "<>" or "!=". A lone "<" or "!" breaks out and ends up as Invalid.
        ++m_pos;
        switch (c.unicode()) {
        case '*':
            return {Token::Star, QStringLiteral("*")};
        case ',':
            return {Token::Comma, QStringLiteral(",")};
        case '.':
            return {Token::Dot, QStringLiteral(".")};
        case '@':
            return {Token::At, QStringLiteral("@")};
        case '=':
            return {Token::Equals, QStringLiteral("=")};
        case '<':
            if (m_pos < m_text.size() && m_text.at(m_pos) == QLatin1Char('>')) {
                ++m_pos;
                return {Token::Operator, QStringLiteral("<>")};
            }
            break;
        case '!':
            if (m_pos < m_text.size() && m_text.at(m_pos) == QLatin1Char('=')) {
                ++m_pos;
                return {Token::Operator, QStringLiteral("!=")};
            }
            break;
        default:
            break;
        }
        return {Token::Invalid, QString(c)};
    }

private:
    // A quoted literal; a backslash takes the next character as it is.
    Token quoted(QChar quote)
    {
        ++m_pos;
        QString value;
        while (m_pos < m_text.size()) {
            const QChar c = m_text.at(m_pos++);
            if (c == quote)
                return {Token::Text, value};
            // An escaped quote does not end the literal: "a\"b" yields a"b. A backslash that is
            // the last character is kept, but the literal is then unclosed and Invalid.
            if (c == QLatin1Char('\\') && m_pos < m_text.size())
                value += m_text.at(m_pos++);
            else
                value += c;
        }
        return {Token::Invalid, value};
    }

    QString m_text;
    int m_pos = 0;
};

// Keywords are ordinary Word tokens compared without regard to case. Quoted text has kind Text, so
// 'null' in quotes is not taken for the keyword.
bool isKeyword(const Token &token, const char *keyword)
{
    return token.kind == Token::Word && token.text.compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0;
}

// A literal: quoted text, a number or TRUE/FALSE.
bool literalOf(const Token &token, WmiValue *value)
{
    switch (token.kind) {
    case Token::Text:
        *value = WmiValue::fromBstr(token.text);
        return true;
    case Token::Number: {
        bool ok = false;
        // The C locale fixes the dot as decimal separator whatever the user's regional settings
        // are. Whole numbers become R8 too, so 5 is compared as 5.0.
        const double number = QLocale::c().toDouble(token.text, &ok);
        if (ok)
            *value = WmiValue::fromR8(number);
        return ok;
    }
    case Token::Word:
        if (isKeyword(token, "true") || isKeyword(token, "false")) {
            *value = WmiValue::fromBool(isKeyword(token, "true"));
            return true;
        }
        return false;
    default:
        return false;
    }
}

// Comparisons with NULL never hold, as in SQL; a property that cannot take the literal's
// type does not compare either.
bool comparable(const WmiValue &property, const WmiValue &literal, bool *equal)
{
    if (property.type() == WmiValue::Null || property.type() == WmiValue::Empty)
        return false;
    WmiValue converted;
    // The property is converted to the literal's type, not the other way round, so a numeric
    // property compared with quoted text is compared as text.
    if (failed(property.changeType(literal.type(), &converted)))
        return false;
    if (literal.type() == WmiValue::Bstr)
        *equal = converted.data().toString().compare(literal.data().toString(), Qt::CaseInsensitive) == 0;
    else
        *equal = converted.data() == literal.data();
    return true;
}

}  // namespace

// Accepts SELECT * FROM class, optionally followed by WHERE and conditions joined with AND. For
// "SELECT * FROM A WHERE B = 5 AND C IS NOT NULL" it stores Equal with the literal 5.0 for B, then
// IsNotNull for C.
bool parseQuery(const QString &text, Query *query)
{
    Lexer lexer(text);
    // The || operators run left to right and stop at the first mismatch, which is what makes the
    // three next() calls read consecutive words.
    if (!isKeyword(lexer.next(), "select") || lexer.next().kind != Token::Star || !isKeyword(lexer.next(), "from"))
        return false;
    const Token className = lexer.next();
    if (className.kind != Token::Word)
        return false;
    Query parsed;
    parsed.className = className.text;
    Token token = lexer.next();
    if (isKeyword(token, "where")) {
        do {
            const Token property = lexer.next();
            if (property.kind != Token::Word)
                return false;
            Condition condition;
            condition.property = property.text;
            const Token op = lexer.next();
            if (isKeyword(op, "is")) {
                Token word = lexer.next();
                condition.op = Condition::IsNull;
                if (isKeyword(word, "not")) {
                    condition.op = Condition::IsNotNull;
                    word = lexer.next();
                }
                if (!isKeyword(word, "null"))
                    return false;
            } else if (op.kind == Token::Equals || op.kind == Token::Operator) {
                condition.op = op.kind == Token::Equals ? Condition::Equal : Condition::NotEqual;
                // NULL is not a literal, so "B = NULL" fails to parse; a test for NULL has to be
                // written with IS.
                if (!literalOf(lexer.next(), &condition.literal))
                    return false;
            } else {
                return false;
            }
            parsed.conditions << condition;
            token = lexer.next();
        } while (isKeyword(token, "and"));
    }
    // Leftover text such as OR or ORDER BY makes the whole query invalid instead of being ignored.
    if (token.kind != Token::End)
        return false;
    *query = parsed;
    return true;
}

// A query without conditions matches every object.
bool matches(const Query &query, const WmiObject &object)
{
    for (const Condition &condition : query.conditions) {
        WmiValue value;
        // A property the object lacks counts as NULL: IS NULL holds for it, and both = and <>
        // fail.
        const bool present = succeeded(object.get(condition.property, &value));
        const bool isNull = !present || value.type() == WmiValue::Null || value.type() == WmiValue::Empty;
        bool equal = false;
        switch (condition.op) {
        case Condition::IsNull:
            if (!isNull)
                return false;
            break;
        case Condition::IsNotNull:
            if (isNull)
                return false;
            break;
        case Condition::Equal:
            if (!comparable(value, condition.literal, &equal) || !equal)
                return false;
            break;
        case Condition::NotEqual:
            if (!comparable(value, condition.literal, &equal) || equal)
                return false;
            break;
        }
    }
    return true;
}

// Reads three forms: Class for the class itself, Class=@ for a singleton, and Class.Key=literal
// with further keys after commas.
bool parseObjectPath(const QString &text, ObjectPath *path)
{
    // A namespace in front ("\\.\root\cimv2:Class…") names the connected one.
    QString local = text;
    const int colon = local.indexOf(QLatin1Char(':'));
    const int quote = local.indexOf(QLatin1Char('"'));
    // The colon ends a namespace only if it stands before the first double quote. In Disk.Id="C:"
    // the colon comes later, so the key value stays whole.
    if (colon >= 0 && (quote < 0 || colon < quote))
        local = local.mid(colon + 1);

    Lexer lexer(local);
    const Token className = lexer.next();
    if (className.kind != Token::Word)
        return false;
    ObjectPath parsed;
    parsed.className = className.text;
    Token token = lexer.next();
    if (token.kind == Token::Equals) {
        if (lexer.next().kind != Token::At || lexer.next().kind != Token::End)
            return false;
        parsed.singleton = true;
    } else if (token.kind == Token::Dot) {
        // A comma must be followed by another complete key, so a trailing comma is an error.
        do {
            const Token key = lexer.next();
            WmiValue value;
            if (key.kind != Token::Word || lexer.next().kind != Token::Equals || !literalOf(lexer.next(), &value))
                return false;
            parsed.keys.append({key.text, value});
            token = lexer.next();
        } while (token.kind == Token::Comma);
        if (token.kind != Token::End)
            return false;
    } else if (token.kind != Token::End) {
        return false;
    }
    *path = parsed;
    return true;
}

// Tests just the keys named in the path. An empty key list therefore matches any object, and
// callers have to deal with class paths beforehand.
bool matchesKeys(const ObjectPath &path, const WmiObject &object)
{
    for (const auto &key : path.keys) {
        WmiValue value;
        bool equal = false;
        if (failed(object.get(key.first, &value)) || !comparable(value, key.second, &equal) || !equal)
            return false;
    }
    return true;
}

}  // namespace vplat::wql
