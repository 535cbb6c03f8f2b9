#pragma once

#include <QByteArray>
#include <QString>

// The whole file; empty when it cannot be read.
QByteArray readFile(const QString &path);
// The whole file as UTF-8 text; empty when it cannot be read.
QString readText(const QString &path);
// Writes the file whole (replacing it), making its folder first; false when a step failed.
bool writeFile(const QString &path, const QByteArray &bytes);
// The same, then the owner may run the file (a script or a program stand-in).
bool writeExecutable(const QString &path, const QByteArray &bytes);
// Makes the entry (a file or a folder) immutable or not again: an immutable entry cannot be
// changed, renamed or deleted, even by root, nor can one be made or deleted in an
// immutable folder. false when the file system or account cannot.
bool setImmutable(const QString &path, bool immutable);
