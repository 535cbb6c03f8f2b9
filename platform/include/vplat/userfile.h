#pragma once

#include <QByteArray>
#include <QString>

namespace vplat {

// A file in a folder a user can write, opened by Files::openUserFile without following a
// link anywhere below the user's profile folder (CreateFileW with
// FILE_FLAG_OPEN_REPARSE_POINT on every level). It keeps the handle of the folder that
// holds the file, so a folder or the file swapped for a link after the open changes
// neither what is read nor what is deleted. Move-only; closed on destruction.
class UserFile {
public:
    UserFile() = default;
    ~UserFile();
    UserFile(UserFile &&other) noexcept;
    UserFile &operator=(UserFile &&other) noexcept;
    UserFile(const UserFile &) = delete;
    UserFile &operator=(const UserFile &) = delete;

    bool isOpen() const { return m_file >= 0; }
    // The whole file when it holds at most maxBytes; nothing is read of a longer one
    // (false + lastError ErrorInvalidData). false + lastError on a failed read.
    [[nodiscard]] bool read(qint64 maxBytes, QByteArray *content);
    // Deletes the entry through the folder handle it was opened in. false + lastError.
    [[nodiscard]] bool remove();
    void close();

private:
    friend class Files;
    UserFile(int folder, int file, const QByteArray &name);

    int m_folder = -1;
    int m_file = -1;
    QByteArray m_name;
};

}  // namespace vplat
