#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace vplat {

// The bytes of an INI file as QSettings reads such a file: every key as "group/key" (a key
// of the [General] group without one) with the value the parser gives it.
struct ParsedIni {
    QVariantMap values;
    // The parser met a line it did not take (QSettings::FormatError, once every group is
    // parsed: a group's name without its "]", a line without "=", a key whose "=" is
    // quoted), the text holds a group's line that the parser cuts short without a word (a
    // quote in it, which runs on to the next quote with the lines between, or more than
    // blanks after its "]"), or the text's last value leaves its quote open (it would run to
    // the end of whatever follows it, and is left out): the values are what the parser made
    // of the rest all the same.
    bool lineNotTaken = false;
};

// Parses bytes already read, never the file a second time; the one place where QSettings
// reads a file. It parses only a file, so the bytes go to a copy that this call makes and
// removes: the parser is Qt's own, and the values are those a QSettings on a file of these
// bytes gives. The copy ends with a group of this call's own, which the parser must give
// back and which is never among the values: QSettings takes a copy that went, or whose look
// failed, for an empty file, and only the group shows that it read the copy to its end.
//
// The copy lies in a folder of the process's own in the temporary folder (QDir::tempPath()),
// "velmora-ini-<pid>-<start ticks of the process>-<random>": made new by this call (never a
// folder or link that was there), mode 0700 and owned by the process's account, reached by
// the parser through the folder's handle, never through its name; removed with the copy.
// A process killed in between leaves it: each process's first parse removes the folders of
// processes of its account that ended (sweepIniCopies).
//
// false, with a warning, when the copy could not be made or the parser did not read it to
// its end: nothing is known then of what the bytes hold. Fault point: files/parseIniCopy
// (no match arguments, its code unused), in the faults of the host root that
// VELMORA_HOST_ROOT names: the copy goes between its write and the parse.
bool parseIniBytes(const QByteArray &bytes, ParsedIni *parsed);

// The text QSettings writes for INI bytes once each of changes ("group/key" -> value) is
// set in them: the other keys keep their values (comments and the layout of the text are
// the writer's own). Parsed as parseIniBytes does, with its fault point; false, with a
// warning, when that fails, and for text with a line its parser did not take (what that
// line held would be lost).
bool editIniBytes(const QByteArray &bytes, const QVariantMap &changes, QByteArray *edited);

// Removes the copies' folders in temporaryFolder that processes of this account left and
// that no live process uses: the process their name gives is gone, or the pid is another
// process's now (another start). Never a link, a folder of another account, or the folder
// of a live process, which may be parsing right now. At most 256 folders a call; the rest
// go at a later one. A folder that does not go is warned of. Each process calls it once,
// for QDir::tempPath(), before its first copy.
void sweepIniCopies(const QString &temporaryFolder);

}  // namespace vplat
