#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace vplat {

// A key that a line gives again in its group: the last one stands, as with QSettings.
struct IniKeyGivenAgain {
    int line = 0;   // from 1
    QString key;    // "group/key"
};

// The bytes of an INI file, line by line. After an optional UTF-8 byte-order mark each line
// is blank, a comment (";" or "#" first), a group "[name]" with nothing after its "]" but
// blanks or a ";" comment, or "key=value"; a name is plain (ASCII letters, digits, "_", "-"
// and "."), and a value closes every quote it opens on its line, does not end in a
// backslash and holds no backslash but an escape the parser knows ("\\", "\"", "\n", ...).
// Any other line is not taken, nor are the keys under a group's line that was not: the
// parser would join it to the next line, cut it short, drop part of it or store it under a
// name no reader asks for. The values are those QSettings gives for the lines taken, each
// key as "group/key" (a key before any group or of [General] without one).
struct ParsedIni {
    QVariantMap values;
    // The numbers (from 1) of the lines not taken: what they hold is in no value.
    QList<int> linesNotTaken;
    QList<IniKeyGivenAgain> keysGivenAgain;
};

// "line 3", "lines 3, 5 and 9" for a warning: at most ten, then a count of the rest.
QString iniLinesText(const QList<int> &lines);
// "s/k (line 6) and t/q (line 9)" for a warning, with the same bound.
QString iniKeysGivenAgainText(const QList<IniKeyGivenAgain> &keys);

// Parses bytes already read, never the file a second time; the one place where QSettings
// reads a file. The values are Qt's own reading (its escapes, lists and "@" forms), and the
// text QSettings writes for an edit reads back the same; it parses only a file, so the lines
// taken go to a copy that this call makes and removes. The copy ends with a group of this
// call's own, which the parser must give back and which is never among the values:
// QSettings takes a copy that went, or whose look failed, for an empty file, and only the
// group shows that it read the copy to its end. The parser must find the keys the lines
// give, no more and no fewer.
//
// The copy lies in a folder of the process's own in the temporary folder (QDir::tempPath()),
// "velmora-ini-<pid>-<start ticks of the process>-<random>": made new by this call (never a
// folder or link that was there), mode 0700 and owned by the process's account, reached by
// the parser through the folder's handle, never through its name; removed with the copy.
// A process killed in between leaves it: each process's first parse removes the folders of
// processes of its account that ended (sweepIniCopies).
//
// false, with a warning, when the copy could not be made, or the parser did not read it to
// its end or found other keys than its lines give: nothing is known then of what the bytes hold. Fault point: files/parseIniCopy
// (no match arguments, its code unused), in the faults of the host root that
// VELMORA_HOST_ROOT names: the copy goes between its write and the parse.
bool parseIniBytes(const QByteArray &bytes, ParsedIni *parsed);

// The text QSettings writes for INI bytes once each of changes ("group/key" -> value) is
// set in them: the other keys keep their values (comments and the layout of the text are
// the writer's own, and so is a key given twice: once, with its last value). Parsed as
// parseIniBytes does, with its fault point; false, with a warning, when that fails, and for
// text with a line not taken (what that line held would be lost).
bool editIniBytes(const QByteArray &bytes, const QVariantMap &changes, QByteArray *edited);

// Removes the copies' folders in temporaryFolder that processes of this account left and
// that no live process uses: the process their name gives is gone, or the pid is another
// process's now (another start). Never a link, a folder of another account, or the folder
// of a live process, which may be parsing right now. At most 256 folders a call; the rest
// go at a later one. A folder that does not go is warned of. Each process calls it once,
// for QDir::tempPath(), before its first copy.
void sweepIniCopies(const QString &temporaryFolder);

}  // namespace vplat
