/*
 * Builds typed WMI values and converts them from one type to another by VARIANT rules. changeType
 * settles the cases that depend on the types alone, then reads the source through numberOf into a
 * Number and, for 32-bit integer targets, has toInteger round and range-check it; text targets go
 * through textOf. The factories tag a value and store its payload in the form these readers
 * expect, so a new type has to be added to all of them together. A failed conversion returns an
 * HResult and leaves the caller's result untouched.
 */
#include "vplat/wmi.h"

#include "vplat/errors.h"

#include <QLocale>
#include <cmath>
#include <limits>

namespace vplat {

namespace {

// A VARIANT_BOOL true is -1, all bits set, which is why true converts to I4 -1, to UI4 4294967295
// and to the text "-1".
constexpr qint16 kVariantTrue = -1;

// A number read from text: integral text keeps all its 64 bits, anything else goes
// through double.
struct Number {
    // When set, integer holds the exact value; otherwise only real is meaningful.
    bool integral = false;
    qint64 integer = 0;
    double real = 0;
};

// Tries a decimal 64-bit integer first, then a double in the C locale, so the user's decimal
// separator plays no part. "42" stays integral, while "1e3" and digits too long for 64 bits become
// real. Blank text fails, and a failed parse leaves number as it was.
bool parseNumber(const QString &text, Number *number)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    bool ok = false;
    const qlonglong integer = trimmed.toLongLong(&ok, 10);
    if (ok) {
        number->integral = true;
        number->integer = integer;
        number->real = double(integer);
        return true;
    }
    const double real = QLocale::c().toDouble(trimmed, &ok);
    if (!ok)
        return false;
    number->real = real;
    return true;
}

// The value as a number, the way the conversions to numeric types see it.
HResult numberOf(const WmiValue &value, Number *number)
{
    switch (value.type()) {
    case WmiValue::Empty:
        // integer keeps its default, so with a fresh Number an Empty value converts as 0.
        number->integral = true;
        return HrOk;
    case WmiValue::I4:
    case WmiValue::Int:
    case WmiValue::Bool:
        number->integral = true;
        number->integer = value.data().toInt();
        number->real = double(number->integer);
        return HrOk;
    case WmiValue::UI4:
        number->integral = true;
        // Read as unsigned before widening, so 4294967295 does not turn into -1.
        number->integer = qint64(value.data().toUInt());
        number->real = double(number->integer);
        return HrOk;
    case WmiValue::R8:
        number->real = value.data().toDouble();
        return HrOk;
    case WmiValue::Bstr:
        return parseNumber(value.data().toString(), number) ? HrOk : HrDispTypeMismatch;
    case WmiValue::Null:
    case WmiValue::Object:
        break;
    }
    return HrDispTypeMismatch;
}

// Writes out only on success. The bounds passed in this file fit in 32 bits, so they convert to
// double exactly.
HResult toInteger(const Number &number, qint64 minimum, qint64 maximum, qint64 *out)
{
    if (number.integral) {
        if (number.integer < minimum || number.integer > maximum)
            return HrDispOverflow;
        *out = number.integer;
        return HrOk;
    }
    // Rounded half to even, as the system's conversions round.
    const double rounded = std::nearbyint(number.real);
    // The range is tested after rounding: for a qint32, 2147483647.4 becomes 2147483647 and fits,
    // while 2147483647.5 becomes 2147483648 and overflows. The test must precede the cast, which
    // is undefined for NaN, infinity and values out of range.
    if (!std::isfinite(rounded) || rounded < double(minimum) || rounded > double(maximum))
        return HrDispOverflow;
    *out = qint64(rounded);
    return HrOk;
}

QString textOf(const WmiValue &value)
{
    switch (value.type()) {
    case WmiValue::R8:
        // Fifteen significant digits hide binary noise, so 0.1 + 0.2 gives "0.3"; reading the text
        // back may therefore differ in the last bits.
        return QString::number(value.data().toDouble(), 'g', 15);
    case WmiValue::Empty:
        return QString();
    default:
        return value.data().toString();
    }
}

}  // namespace

WmiValue WmiValue::null()
{
    WmiValue v;
    v.m_type = Null;
    return v;
}

WmiValue WmiValue::fromI4(qint32 value)
{
    WmiValue v;
    v.m_type = I4;
    v.m_data = int(value);
    return v;
}

WmiValue WmiValue::fromUI4(quint32 value)
{
    WmiValue v;
    v.m_type = UI4;
    v.m_data = uint(value);
    return v;
}

WmiValue WmiValue::fromInt(qint32 value)
{
    WmiValue v;
    v.m_type = Int;
    v.m_data = int(value);
    return v;
}

WmiValue WmiValue::fromBool(bool value)
{
    WmiValue v;
    v.m_type = Bool;
    v.m_data = int(value ? kVariantTrue : 0);
    return v;
}

WmiValue WmiValue::fromBstr(const QString &value)
{
    WmiValue v;
    v.m_type = Bstr;
    // Keeps the payload a non-null string, also for the null QString that textOf returns for
    // Empty.
    v.m_data = value.isNull() ? QStringLiteral("") : value;
    return v;
}

WmiValue WmiValue::fromR8(double value)
{
    WmiValue v;
    v.m_type = R8;
    v.m_data = value;
    return v;
}

WmiValue WmiValue::fromObject(const WmiObject &value)
{
    WmiValue v;
    v.m_type = Object;
    // Held through a pointer to const, so the stored object cannot be altered by whoever shares
    // it.
    v.m_object = std::make_shared<const WmiObject>(value);
    return v;
}

// A value of another type yields a default-constructed object, so callers that must tell the two
// apart check type() first.
WmiObject WmiValue::object() const
{
    return m_type == Object && m_object ? *m_object : WmiObject();
}

HResult WmiValue::changeType(Type target, WmiValue *result) const
{
    if (!result)
        return HrPointer;
    if (target == m_type) {
        *result = *this;
        return HrOk;
    }
    // Comes before the refusal of Null and Object below, so both can still be turned into Empty.
    if (target == Empty) {
        *result = WmiValue();
        return HrOk;
    }
    if (m_type == Null || m_type == Object || target == Null || target == Object)
        return HrDispTypeMismatch;

    switch (target) {
    case I4:
    case Int:
    case UI4: {
        Number number;
        if (const HResult hr = numberOf(*this, &number); failed(hr))
            return hr;
        qint64 value = 0;
        // The lower bound of 0 would refuse the stored -1 of a true, so Bool has to bypass
        // toInteger.
        if (target == UI4) {
            // A VARIANT_BOOL true keeps its bits.
            if (m_type == Bool) {
                *result = fromUI4(quint32(qint32(number.integer)));
                return HrOk;
            }
            if (const HResult hr = toInteger(number, 0, std::numeric_limits<quint32>::max(), &value); failed(hr))
                return hr;
            *result = fromUI4(quint32(value));
            return HrOk;
        }
        if (const HResult hr = toInteger(number, std::numeric_limits<qint32>::min(),
                                         std::numeric_limits<qint32>::max(), &value);
            failed(hr))
            return hr;
        *result = target == I4 ? fromI4(qint32(value)) : fromInt(qint32(value));
        return HrOk;
    }
    case R8: {
        Number number;
        if (const HResult hr = numberOf(*this, &number); failed(hr))
            return hr;
        *result = fromR8(number.integral ? double(number.integer) : number.real);
        return HrOk;
    }
    case Bool: {
        // The two words are tried first; other text must parse as a number, so "2" gives true, "0"
        // gives false and "yes" ends in HrDispTypeMismatch.
        if (m_type == Bstr) {
            const QString text = m_data.toString().trimmed();
            if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
                *result = fromBool(true);
                return HrOk;
            }
            if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
                *result = fromBool(false);
                return HrOk;
            }
        }
        Number number;
        if (const HResult hr = numberOf(*this, &number); failed(hr))
            return hr;
        *result = fromBool(number.integral ? number.integer != 0 : number.real != 0);
        return HrOk;
    }
    case Bstr:
        *result = fromBstr(textOf(*this));
        return HrOk;
    case Empty:
    case Null:
    case Object:
        break;
    }
    return HrDispTypeMismatch;
}

// The types must match exactly: an I4 of 5 and an Int of 5 are unequal. Objects are compared by
// content, first the class name and the list of property names, order included, then the value
// under each name.
bool WmiValue::operator==(const WmiValue &other) const
{
    if (m_type != other.m_type)
        return false;
    if (m_type != Object)
        return m_data == other.m_data;
    const WmiObject a = object();
    const WmiObject b = other.object();
    if (a.className() != b.className() || a.propertyNames() != b.propertyNames())
        return false;
    const QStringList names = a.propertyNames();
    for (const QString &name : names) {
        WmiValue left;
        WmiValue right;
        a.get(name, &left);
        b.get(name, &right);
        if (left != right)
            return false;
    }
    return true;
}

}  // namespace vplat
