#pragma once

#include <QByteArray>
#include <QString>

namespace vplat::inicopy {

// The folder of one parse's copy (see parseIniBytes): made new in the temporary folder,
// mode 0700, owned by the process's account; removed with what it holds when the object
// ends. The first folder of the process sweeps those of processes that ended.
class Folder {
public:
    Folder();
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // false, with a warning and lastError, when the folder could not be made as above.
    bool isValid() const { return m_fd >= 0; }
    // An entry's path through the folder's handle (/proc/self/fd/N/name): a rename of the
    // folder's name in the shared folder leads nobody's file to the parser.
    QString entryPath(const QString &name) const;
    // A new file only this account can read; false + lastError.
    [[nodiscard]] bool write(const QString &name, const QByteArray &content);
    [[nodiscard]] bool remove(const QString &name);
    // The whole entry, at most maxBytes; false + lastError.
    bool read(const QString &name, qint64 maxBytes, QByteArray *content) const;

private:
    QByteArray m_path;
    int m_fd = -1;
};

void sweep(const QString &temporaryFolder);

}  // namespace vplat::inicopy
