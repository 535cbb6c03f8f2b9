#pragma once

#include <QByteArray>
#include <QVariantMap>

namespace o1works {

// The bytes of an INI file as QSettings reads such a file: every key as "group/key" (a key
// of the [General] group without one) with the value the parser gives it.
struct ParsedIni {
    QVariantMap values;
    // The parser met a line it did not take (QSettings::FormatError; a group's name without
    // its "]" is one): the values are what it made of the whole text all the same.
    bool lineNotTaken = false;
};

// Parses bytes already read, never the file a second time. QSettings parses only a file, so
// the bytes go to a temporary copy that only this account can read and that is removed
// before this returns: the parser is Qt's own, and the values are those a QSettings on a
// file of these bytes gives. false, with a warning, when the copy could not be made or did
// not read back: nothing is known then of what the bytes hold.
bool parseIniBytes(const QByteArray &bytes, ParsedIni *parsed);

}  // namespace o1works
