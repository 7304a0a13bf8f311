#pragma once
// A file the game stored in its folders and reads back. By the next start anything may stand in
// its place: a FIFO (whose plain open waits for a writer for ever), a socket, a device, a link to
// nowhere, a folder. Only a regular file is read, and nothing here blocks. Whatever stands there
// that is no file is damage like a torn file: it is set aside ("<name>.corrupt-<time>") with one
// line, so the good copy (or a fresh start) takes its place and the next start finds nothing
// more to say. A regular file is damaged only when its bytes say so (or its size, beyond what
// its reader takes): a call that fails on it, whatever the error (no descriptors or memory, an
// I/O error of a failing disk or a soft mount, no permission), is a failure of the moment, and
// the file stays where it is to be read again at its next use. Any thread; nothing is cached.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

class StoredFile {
public:
    enum class Status {
        Read,       // the bytes are the file's
        Absent,     // nothing stands at the path
        Unreadable, // something that is no file stands there (`why` says what): damage
        TooLarge,   // a file larger than the reader's bound, unread: damage too
        Failed,     // a file the system could not read just now, whatever the error: left be
    };

    // Anything at all at the path, a link to nowhere included.
    static bool standsThere(const std::string& path);

    // Paths::readFile's reading (bounded by `maxBytes`), told apart by what stands at the path.
    // `why` says what is wrong with the file, the path left out: "cannot be read (it is a FIFO,
    // not a file)", "cannot be read (Input/output error)".
    static Status read(const std::string& path, std::string& bytes, std::string* why = nullptr,
                       size_t maxBytes = SIZE_MAX);
    // What a read of the path that failed with `err` says of it (Absent, Unreadable, TooLarge
    // or Failed), for a reader of its own bounded by `maxBytes`: the rule read() goes by. Only a
    // file larger than the bound is TooLarge, whatever error the call gave.
    static Status failureAt(const std::string& path, int err, size_t maxBytes = SIZE_MAX);
    // The one line of a read that failed (Failed, with its `why`): "<owner>: the <noun> '<path>'
    // <why> just now; it is left as it is and read again at its next use". Said once however
    // often the reader tries again, until the path reads (or is gone) and fails anew; false
    // when it was said already.
    static bool sayUnread(const std::string& path, std::string_view owner, std::string_view noun,
                          std::string_view why);
    // For a reader with lines of its own: true the first time a read of `path` failed, false
    // after, until the path reads (or is gone).
    static bool newlyUnread(const std::string& path);

    // Whether a regular file this user can read stands at the path, for a file handed whole to a
    // reader that would wait on a FIFO (a decoder): whatever else stands there is set aside with
    // one line, as read damage is; a file that cannot be opened just now stays. Nothing is read.
    static bool readableOrSetAside(const std::string& path, std::string_view owner, std::string_view noun);

    // Moves what stands at `path` to `aside` (by default "<path>.corrupt-<time>", numbered when
    // taken) and says what became of it: "moved it to '...'" or "cannot move it aside (...)".
    // `movedTo` gets where it went, or "" when it stayed.
    static std::string moveAside(const std::string& path, const std::string& aside = {},
                                 std::string* movedTo = nullptr);
    // The one line of damage set aside: "<owner>: the <noun> '<path>' <problem>; moved it to ...".
    // False when it could not be moved (the line says why).
    static bool setAside(const std::string& path, std::string_view owner, std::string_view noun,
                         std::string_view problem, const std::string& aside = {},
                         std::string* movedTo = nullptr);
    // The file's bytes; nullopt when nothing stands there, when it cannot be read just now (said
    // once, sayUnread), or when it cannot be read at all (then it is set aside with one line).
    static std::optional<std::string> readOrSetAside(const std::string& path, std::string_view owner,
                                                     std::string_view noun, size_t maxBytes = SIZE_MAX);

    // A descriptor of the file for reading and writing in place, made (0600) when nothing stands
    // there. Only a regular file of this one name is opened: a link (to a file or anywhere else)
    // or a file with other names would carry the writes outside it, so it is set aside with one
    // line as any odd thing standing there is, and what it names is never touched. -1 when no
    // file can be had (`why` says why: the folder's own fault, usually). A regular file whose
    // open fails (no descriptor or memory just now, an I/O error, no permission) is left where
    // it is for a later open: its bytes, not the open, say whether it is damaged.
    static int openForUpdate(const std::string& path, std::string_view owner, std::string_view noun,
                             std::string* why = nullptr);
};

} // namespace plat
