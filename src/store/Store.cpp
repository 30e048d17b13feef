/*
 * Keeps a tree of named keys, each holding named, typed values, in an SQLite database file, and
 * lets callers reach them by backslash paths the way a registry is used. TStore owns the
 * connection, a cache of prepared statements, nested transactions, per-key name caches and a
 * record of lasting write failures; its public calls take its recursive mutex, while the helpers
 * they share (FindChild, StepById, DeleteTreeById, Failed) rely on the caller already holding it.
 * TRegKey is a handle on one key id that forwards to its TStore and can keep a snapshot of the
 * key's values, reloaded whenever the store's ChangeStamp moves. Init must have succeeded (through
 * Open) before any other call, since it creates the file, schema and root key. Values are stored
 * as blobs built by the Encode helpers: strings without a terminator and integers little-endian.
 */
#include "store/Store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zk40 {

namespace {

// Keys form a tree through parent, with the single root having a NULL parent; names use NOCASE, so
// the unique indexes refuse two siblings whose names differ only in ASCII case. ON DELETE CASCADE
// removes a key's subkeys and values with it, but only while foreign_keys is on, which Init sets.
// IF NOT EXISTS lets Init run this on every open.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, name);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  id INTEGER PRIMARY KEY,"
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_key ON vals(key, name);";

// Makes every folder of path (not the last component) with mode 0700.
void MakeParents(const std::string& path) {
    // Starting at index 1 keeps a leading slash from yielding an empty folder name;
    // "/a/b/store.db" makes "/a" and then "/a/b". mkdir errors, including an existing folder, are
    // ignored, and a real failure surfaces when the file is opened.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') {
            std::string dir = path.substr(0, i);
            mkdir(dir.c_str(), 0700);
        }
    }
}

// The backslash is refused because OpenKey splits paths on it; 255 bytes is the length limit for
// one component.
bool ValidKeyName(std::string_view n) {
    return !n.empty() && n.size() <= 255 && n.find('\\') == std::string_view::npos;
}

// Every statement comes from Prepare's shared cache, so this guard resets it and clears its
// bindings on leaving scope; without that, the next caller would find it mid-step or still bound
// to old values. A null statement is tolerated.
class Reset {
public:
    explicit Reset(sqlite3_stmt* s) : s_(s) {}
    ~Reset() {
        if (s_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }

private:
    sqlite3_stmt* s_;
};

// The length is passed explicitly, so views without a terminator and with embedded zero bytes bind
// whole; SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live until this
// call returns.
void BindText(sqlite3_stmt* s, int i, std::string_view t) {
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// The column is read as a blob so that embedded zero bytes survive, with its length taken from
// sqlite3_column_bytes; a NULL column gives "".
std::string ColumnText(sqlite3_stmt* s, int i) {
    const void* p = sqlite3_column_blob(s, i);
    int n = sqlite3_column_bytes(s, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// Extended codes are masked to their primary code, so SQLITE_IOERR_WRITE (778) & 0xff = 10 =
// SQLITE_IOERR, which gives kRegIoError. A constraint failure is reported as kRegKeyDeleted.
long MapSqlError(int rc) {
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return kRegBusy;
        case SQLITE_CONSTRAINT:
            return kRegKeyDeleted;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return kRegAccessDenied;
        case SQLITE_FULL:
            return kRegDiskFull;
        case SQLITE_IOERR:
            return kRegIoError;
        case SQLITE_NOMEM:
            return kRegNoMemory;
        default:
            return kRegStoreError;
    }
}

// What a person can act on: the disk, the file's permissions, the file.
std::string WriteFailureReason(int rc, int sysErrno, const std::string& path) {
    // The folder is the path up to its last slash, or "." when there is none. The first matching
    // check decides: space, then quota, then permissions, then a damaged file, then I/O; anything
    // else uses SQLite's generic text.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string why;
    if ((rc & 0xff) == SQLITE_FULL || sysErrno == ENOSPC)
        why = "no space left on the store's disk";
    else if (sysErrno == EDQUOT)
        why = "the disk quota for the store's folder is used up";
    else if ((rc & 0xff) == SQLITE_READONLY || sysErrno == EROFS || sysErrno == EACCES ||
             sysErrno == EPERM)
        why = "the store cannot be written (read-only file, folder or disk)";
    else if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB)
        why = "the store file is damaged";
    else if ((rc & 0xff) == SQLITE_IOERR)
        why = std::string("an input/output error on the store's disk") +
              (sysErrno ? std::string(" (") + strerror(sysErrno) + ")" : std::string());
    else
        why = sqlite3_errstr(rc);
    // For example "no space left on the store's disk (/home/u/.local/share/zarkell40)".
    return why + " (" + folder + ")";
}

// These are the codes that keep failing until someone frees space, fixes permissions or replaces
// the file. Busy, locked and constraint results are left out, so Failed neither counts them nor
// records a reason for them.
bool LastingWriteFailure(int rc) {
    switch (rc & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
            return true;
        default:
            return false;
    }
}

}  // namespace

// XDG_DATA_HOME is used when set and non-empty, otherwise $HOME/.local/share, otherwise
// /tmp/.local/share. With HOME=/home/u this gives /home/u/.local/share/zarkell40/store.db.
std::string TStore::DefaultPath() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "/tmp") + "/.local/share";
    }
    return base + "/zarkell40/store.db";
}

// When Init fails, the half-built store is destroyed here, and its destructor finalizes any
// statements and closes db_.
std::unique_ptr<TStore> TStore::Open(const std::string& path, std::string* error) {
    std::unique_ptr<TStore> s(new TStore());
    if (!s->Init(path, error)) return nullptr;
    return s;
}

bool TStore::Init(const std::string& path, std::string* error) {
    path_ = path;
    // sqlite3_open_v2 creates the file but not its folders, so the folders are made first.
    MakeParents(path);
    // The store holds passwords: create it readable by its owner only, and
    // tighten a file that some earlier tool left open to others.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    // This also narrows an existing file that had a wider mode; the result is not checked, and the
    // descriptor is only needed for this.
    fchmod(fd, 0600);
    ::close(fd);
    // NOMUTEX leaves the connection unserialised by SQLite itself, so the store's own mutex_ has
    // to guard every use of db_.
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        if (error) *error = "cannot open store " + path + ": " + sqlite3_errstr(rc);
        return false;
    }
    // Another process's lock is waited on for up to 10 seconds before a call gets SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);
    // WAL lets a second process read while we write; NORMAL sync keeps each
    // commit intact across a killed process without an fsync per write.
    if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=NORMAL") ||
        !Exec("PRAGMA foreign_keys=ON") || !Exec("PRAGMA cache_size=-4096")) {
        if (error) *error = "cannot set up store " + path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    for (const char* f : {"-wal", "-shm"}) chmod((path + f).c_str(), 0600);
    // The schema and the root lookup or insert run in one Transaction, so when two processes open
    // a fresh file together, one of them finds the root the other made instead of adding a second
    // one.
    if (!Transaction([&] {
            if (!Exec(kSchema)) return false;
            sqlite3_stmt* q = Prepare("SELECT id FROM keys WHERE parent IS NULL");
            Reset r(q);
            // An existing root is reused, so rootId_ stays the same across opens.
            if (sqlite3_step(q) == SQLITE_ROW) {
                rootId_ = sqlite3_column_int64(q, 0);
                return true;
            }
            if (!Exec("INSERT INTO keys(parent, name) VALUES(NULL, 'HKEY_CURRENT_USER')"))
                return false;
            rootId_ = sqlite3_last_insert_rowid(db_);
            return true;
        })) {
        if (error) *error = "cannot initialise store " + path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Statements are finalized before the close, because sqlite3_close refuses to close a connection
// that still has unfinalized statements.
TStore::~TStore() {
    for (auto& e : stmts_) sqlite3_finalize(e.stmt);
    if (db_) sqlite3_close(db_);
}

// The cache matches the SQL pointer, not its text, so each string literal maps to one cached
// statement, found by a linear search. A failed prepare is not cached and returns nullptr, so it
// is retried on the next call. The same statement is shared by every caller, which is why each
// user resets it through Reset.
sqlite3_stmt* TStore::Prepare(const char* sql) {
    for (auto& e : stmts_)
        if (e.sql == sql) return e.stmt;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        return nullptr;
    stmts_.push_back({sql, s});
    return s;
}

// No error text is captured here; callers that report one read sqlite3_errmsg(db_) right
// afterwards.
bool TStore::Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs sql at most once successfully per store, matched by pointer like Prepare. A failure is not
// remembered, so the next call tries again, and ForgetOnce makes a remembered statement run again.
bool TStore::ExecOnce(const char* sql) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (std::find(execOnce_.begin(), execOnce_.end(), sql) != execOnce_.end()) return true;
    if (!Exec(sql)) return false;
    execOnce_.push_back(sql);
    return true;
}

void TStore::ForgetOnce(const char* sql) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    execOnce_.erase(std::remove(execOnce_.begin(), execOnce_.end(), sql), execOnce_.end());
}

// Lasting failures increase the count and replace the recorded reason, including the OS errno;
// every code is still mapped for the caller. No lock is taken here, because callers already hold
// mutex_.
long TStore::Failed(int rc) {
    if (LastingWriteFailure(rc)) {
        ++writeFailures_;
        writeProblem_ = WriteFailureReason(rc, sqlite3_system_errno(db_), path_);
    }
    return MapSqlError(rc);
}

std::string TStore::WriteProblem() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return writeProblem_;
}

uint64_t TStore::WriteFailures() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return writeFailures_;
}

// The UPDATE changes nothing but is still a write, so a full disk or read-only file fails the step
// or the commit; the result tells whether the store can be written right now.
bool TStore::CheckWritable() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return Transaction([&] { return StepById("UPDATE keys SET name=name WHERE id=?1", rootId_) == kRegOk; });
}

// txDepth_ counts nesting. Only the outermost level starts a real transaction; inner levels push
// savepoints that all share the name "nested", and RELEASE or ROLLBACK TO act on the innermost
// one. The depth grows only on success, so EndTx must follow a successful BeginTx and nothing
// else.
bool TStore::BeginTx() {
    bool ok;
    if (txDepth_ == 0) {
        // IMMEDIATE takes the write lock up front, so a second process can
        // never make us fail half-way when we go from reading to writing.
        ok = Exec("BEGIN IMMEDIATE");
    } else {
        ok = Exec("SAVEPOINT nested");
    }
    if (ok) ++txDepth_;
    return ok;
}

// At depth zero this commits or rolls back the whole transaction; a failed COMMIT keeps its code
// in commitRc_ for OpenKey and DeleteKey and then falls through to ROLLBACK. At an inner level,
// RELEASE folds the changes into the outer transaction, while an abandoned level rolls back to its
// savepoint and then releases it. The result is true only when the work was kept.
bool TStore::EndTx(bool commit) {
    --txDepth_;
    if (txDepth_ == 0) {
        if (commit) {
            if (Exec("COMMIT")) {
                commitRc_ = SQLITE_OK;
                WriteSucceeded();
                return true;
            }
            // The extended code is kept; Failed and MapSqlError mask it down themselves.
            commitRc_ = sqlite3_extended_errcode(db_);
            Failed(commitRc_);
        }
        Exec("ROLLBACK");
        // Our in-memory caches may describe rows that never got committed.
        KeysChanged();
        ValuesChanged(true);
        return false;
    }
    if (commit) return Exec("RELEASE nested");
    Exec("ROLLBACK TO nested");
    Exec("RELEASE nested");
    KeysChanged();
    ValuesChanged(true);
    return false;
}

// data_version changes when another connection commits to the file, and not for this connection's
// own commits; -1 means it could not be read.
int64_t TStore::DataVersion() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Prepare("PRAGMA data_version");
    Reset r(s);
    return s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
}

// The other process's version is shifted into the high bits and this store's generation counters
// into the low bits. Callers only compare stamps for equality: with data version 3, keyGen_ 2 and
// valueGen_ 5, the stamp is (3<<40) ^ (5 + (2<<20)) = 3298536980485.
uint64_t TStore::ChangeStamp() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return (static_cast<uint64_t>(DataVersion()) << 40) ^ (valueGen_ + (keyGen_ << 20));
}

// This takes no lock of its own, because callers hold mutex_. The NOCASE column makes "Jobs" find
// "jobs", and 0 is returned both for no match and for a failed prepare.
KeyId TStore::FindChild(KeyId parent, std::string_view name) {
    sqlite3_stmt* s = Prepare("SELECT id FROM keys WHERE parent=?1 AND name=?2");
    if (!s) return 0;
    Reset r(s);
    sqlite3_bind_int64(s, 1, parent);
    BindText(s, 2, name);
    return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
}

// On the first missing component, with create set, that component and every later one are made in
// a single transaction. For example, "A\B\" gives the parts A and B, "A\\B" is refused as an
// invalid name, and "" resolves to parent itself.
KeyId TStore::OpenKey(KeyId parent, std::string_view path, bool create, uint32_t* subkeys,
                      uint32_t* values, long* result, bool* created) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (created) *created = false;
    auto fail = [&](long code) {
        if (result) *result = code;
        if (subkeys) *subkeys = 0;
        if (values) *values = 0;
        return KeyId(0);
    };
    if (parent == 0) return fail(kRegInvalidHandle);
    // Split first, so a bad name anywhere is refused before anything is made.
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // An empty path skips the loop; pos <= size lets the empty piece after a trailing backslash be
    // read and accepted.
    while (pos <= path.size() && !path.empty()) {
        size_t end = path.find('\\', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part.empty()) {
            // A trailing backslash is harmless; an empty name inside is not.
            if (end != path.size()) return fail(kRegInvalidName);
        } else {
            if (!ValidKeyName(part)) return fail(kRegInvalidName);
            parts.push_back(part);
        }
        pos = end + 1;
    }
    KeyId id = parent;
    // With no parts the call opens parent itself, so parent must still exist.
    if (parts.empty()) {
        if (!KeyExists(parent)) return fail(kRegKeyDeleted);
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        KeyId child = FindChild(id, parts[i]);
        if (child == 0) {
            if (!create) return fail(kRegNotFound);
            int stepRc = SQLITE_OK;
            // The lambda captures i by reference and carries on from the first missing part; id
            // follows each new key down the path.
            bool ok = Transaction([&] {
                for (; i < parts.size(); ++i) {
                    sqlite3_stmt* s = Prepare("INSERT INTO keys(parent, name) VALUES(?1, ?2)");
                    if (!s) return false;
                    Reset r(s);
                    sqlite3_bind_int64(s, 1, id);
                    BindText(s, 2, parts[i]);
                    // A UNIQUE failure can mean another process made the same name between
                    // FindChild and this insert; that key is adopted and the walk goes on.
                    if (const int rc = sqlite3_step(s); rc != SQLITE_DONE) {
                        // Another process may have made it in between.
                        KeyId again = FindChild(id, parts[i]);
                        if (again == 0) {
                            stepRc = rc;
                            return false;
                        }
                        id = again;
                        continue;
                    }
                    id = sqlite3_last_insert_rowid(db_);
                }
                return true;
            });
            // Called whether or not the transaction committed, because rows inserted and then
            // rolled back may already have been cached.
            KeysChanged();
            // A failed commit has noted its own cause already.
            if (!ok) return fail(stepRc != SQLITE_OK ? Failed(stepRc) : MapSqlError(commitRc_));
            // A key just made has no subkeys or values, so no count query is needed.
            if (subkeys) *subkeys = 0;
            if (values) *values = 0;
            if (result) *result = kRegOk;
            if (created) *created = true;
            return id;
        }
        id = child;
    }
    if (subkeys) *subkeys = SubKeyCount(id);
    if (values) *values = ValueCount(id);
    if (result) *result = kRegOk;
    return id;
}

bool TStore::KeyExists(KeyId id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Prepare("SELECT 1 FROM keys WHERE id=?1");
    if (!s) return false;
    Reset r(s);
    sqlite3_bind_int64(s, 1, id);
    return sqlite3_step(s) == SQLITE_ROW;
}

std::string TStore::KeyName(KeyId id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Prepare("SELECT name FROM keys WHERE id=?1");
    if (!s) return {};
    Reset r(s);
    sqlite3_bind_int64(s, 1, id);
    return sqlite3_step(s) == SQLITE_ROW ? ColumnText(s, 0) : std::string();
}

// The root's NULL parent reads as 0, the same as an unknown id.
KeyId TStore::ParentOf(KeyId id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Prepare("SELECT parent FROM keys WHERE id=?1");
    if (!s) return 0;
    Reset r(s);
    sqlite3_bind_int64(s, 1, id);
    return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
}

// 0 is also what a failed prepare or step returns.
uint32_t TStore::SubKeyCount(KeyId id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Prepare("SELECT count(*) FROM keys WHERE parent=?1");
    if (!s) return 0;
    Reset r(s);
    sqlite3_bind_int64(s, 1, id);
    return sqlite3_step(s) == SQLITE_ROW ? static_cast<uint32_t>(sqlite3_column_int64(s, 0)) : 0;
}

uint32_t TStore::ValueCount(KeyId id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3_stmt* s = Prepare("SELECT count(*) FROM vals WHERE key=?1");
    if (!s) return 0;
    Reset r(s);
    sqlite3_bind_int64(s, 1, id);
    return sqlite3_step(s) == SQLITE_ROW ? static_cast<uint32_t>(sqlite3_column_int64(s, 0)) : 0;
}

// out may be null, which turns this into a test for whether the value exists, as HasValue uses it.
// The name matches without regard to ASCII case, and an absent value (kRegNotFound) is kept apart
// from a database error.
long TStore::QueryValue(KeyId key, std::string_view name, RegValueData* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (key == 0) return kRegInvalidHandle;
    sqlite3_stmt* s = Prepare("SELECT type, data FROM vals WHERE key=?1 AND name=?2");
    if (!s) return kRegStoreError;
    Reset r(s);
    sqlite3_bind_int64(s, 1, key);
    BindText(s, 2, name);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        if (out) {
            out->type = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
            out->data = ColumnText(s, 1);
        }
        return kRegOk;
    }
    return rc == SQLITE_DONE ? kRegNotFound : MapSqlError(rc);
}

// The UPDATE is tried first and the INSERT only when no row changed. ValuesChanged gets false
// after an update, since the set of names stays the same, and true after an insert adds a name.
long TStore::SetValue(KeyId key, std::string_view name, uint32_t type, std::string_view data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (key == 0) return kRegInvalidHandle;
    if (name.size() > 16383) return kRegInvalidName;
    // Updating in place keeps the value's position among its siblings, so
    // enumeration order stays the order in which values were first made.
    sqlite3_stmt* u = Prepare("UPDATE vals SET type=?3, data=?4 WHERE key=?1 AND name=?2");
    if (!u) return kRegStoreError;
    {
        Reset r(u);
        sqlite3_bind_int64(u, 1, key);
        BindText(u, 2, name);
        sqlite3_bind_int64(u, 3, type);
        sqlite3_bind_blob(u, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        int rc = sqlite3_step(u);
        if (rc != SQLITE_DONE) return Failed(rc);
        if (sqlite3_changes(db_) > 0) {
            ValuesChanged(false);
            WriteSucceeded();
            return kRegOk;
        }
    }
    sqlite3_stmt* s = Prepare("INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
    if (!s) return kRegStoreError;
    Reset r(s);
    sqlite3_bind_int64(s, 1, key);
    BindText(s, 2, name);
    sqlite3_bind_int64(s, 3, type);
    sqlite3_bind_blob(s, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) {
        // A value made by another process between the two statements.
        if ((rc & 0xff) == SQLITE_CONSTRAINT && KeyExists(key)) {
            // The retry reuses this same cached statement, so it has to be reset now: this frame's
            // Reset guard only runs after the recursive call returns.
            sqlite3_reset(s);
            return SetValue(key, name, type, data);
        }
        return Failed(rc);
    }
    ValuesChanged(true);
    WriteSucceeded();
    return kRegOk;
}

long TStore::DeleteValue(KeyId key, std::string_view name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (key == 0) return kRegInvalidHandle;
    sqlite3_stmt* s = Prepare("DELETE FROM vals WHERE key=?1 AND name=?2");
    if (!s) return kRegStoreError;
    Reset r(s);
    sqlite3_bind_int64(s, 1, key);
    BindText(s, 2, name);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) return Failed(rc);
    // A statement that matched no row still succeeds, so kRegNotFound comes from sqlite3_changes.
    if (sqlite3_changes(db_) == 0) return kRegNotFound;
    ValuesChanged(true);
    WriteSucceeded();
    return kRegOk;
}

// Only a key without subkeys can be deleted, and never the root; the key's values go with it
// through the cascade. The lookup, the check and the delete run in one transaction, so another
// process cannot add a subkey in between. A failed lookup returns OpenKey's code, such as
// kRegNotFound.
long TStore::DeleteKey(KeyId parent, std::string_view name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (parent == 0) return kRegInvalidHandle;
    long result = kRegOk;
    bool ok = Transaction([&] {
        KeyId id = OpenKey(parent, name, false, nullptr, nullptr, &result);
        if (id == 0) return false;
        if (id == rootId_ || SubKeyCount(id) > 0) {
            result = kRegKeyHasSubkeys;
            return false;
        }
        result = StepById("DELETE FROM keys WHERE id=?1", id);
        return result == kRegOk;
    });
    KeysChanged();
    ValuesChanged(true);
    // A failure while result still says kRegOk came from ending the transaction, so commitRc_
    // gives the cause.
    if (!ok && result == kRegOk) result = commitRc_ != SQLITE_OK ? MapSqlError(commitRc_) : kRegStoreError;
    return ok ? kRegOk : result;
}

// Runs a cached statement whose only parameter is ?1 = id; kRegOk once it completes, otherwise the
// code from Failed.
long TStore::StepById(const char* sql, KeyId id) {
    sqlite3_stmt* s = Prepare(sql);
    if (!s) return kRegStoreError;
    Reset r(s);
    sqlite3_bind_int64(s, 1, id);
    int rc = sqlite3_step(s);
    return rc == SQLITE_DONE ? kRegOk : Failed(rc);
}

// This takes no lock of its own, because callers hold mutex_.
long TStore::DeleteTreeById(KeyId id) {
    // The foreign keys cascade the deletion to every subkey and value below.
    long rc = StepById("DELETE FROM keys WHERE id=?1", id);
    KeysChanged();
    ValuesChanged(true);
    return rc;
}

// Any key below parent may be removed along with everything under it, except the root, which is
// refused with kRegAccessDenied. An empty name resolves to parent itself, so the call deletes
// parent's whole tree.
long TStore::DeleteKeyTree(KeyId parent, std::string_view name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (parent == 0) return kRegInvalidHandle;
    long result = kRegOk;
    KeyId id = OpenKey(parent, name, false, nullptr, nullptr, &result);
    if (id == 0) return result;
    if (id == rootId_) return kRegAccessDenied;
    return DeleteTreeById(id);
}

// The key itself survives: its subkeys go first (with their own trees, through the cascade) and
// then its values. result holds the first statement failure.
long TStore::ClearKey(KeyId key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (key == 0) return kRegInvalidHandle;
    long result = kRegOk;
    Transaction([&] {
        result = StepById("DELETE FROM keys WHERE parent=?1", key);
        if (result == kRegOk) result = StepById("DELETE FROM vals WHERE key=?1", key);
        return result == kRegOk;
    });
    KeysChanged();
    ValuesChanged(true);
    return result;
}

// Each kind has kCacheSlots slots. A slot is reused only while its key, its generation counter and
// the other process's data version all still match; otherwise the least recently used slot is
// refilled. Value names come in id order, which is their creation order, while subkey names come
// sorted under NOCASE. The returned pointer stays valid until the slot is refilled.
TStore::NameCache* TStore::CachedNames(bool values, KeyId key) {
    NameCache* slots = values ? valueCache_ : subkeyCache_;
    uint64_t gen = values ? valueStructGen_ : keyGen_;
    int64_t dv = DataVersion();
    NameCache* victim = &slots[0];
    for (int i = 0; i < kCacheSlots; ++i) {
        NameCache& c = slots[i];
        if (c.key == key && c.gen == gen && c.dataVersion == dv) {
            c.lastUse = ++useCounter_;
            return &c;
        }
        // victim starts at slot 0, and on equal lastUse the earlier slot is the one replaced.
        if (c.lastUse < victim->lastUse) victim = &c;
    }
    NameCache& c = *victim;
    c.key = key;
    c.gen = gen;
    c.dataVersion = dv;
    c.lastUse = ++useCounter_;
    c.names.clear();
    c.types.clear();
    sqlite3_stmt* s = values ? Prepare("SELECT name, type FROM vals WHERE key=?1 ORDER BY id")
                             : Prepare("SELECT name FROM keys WHERE parent=?1 ORDER BY name");
    if (!s) {
        // The key is cleared so that this half-filled slot cannot match a later lookup.
        c.key = 0;
        return nullptr;
    }
    Reset r(s);
    sqlite3_bind_int64(s, 1, key);
    while (sqlite3_step(s) == SQLITE_ROW) {
        c.names.push_back(ColumnText(s, 0));
        if (values) c.types.push_back(static_cast<uint32_t>(sqlite3_column_int64(s, 1)));
    }
    return &c;
}

// Reads from the cached name list, so a run of index 0, 1, 2... costs one query while nothing
// changes; past the end it returns kRegNoMoreItems.
long TStore::EnumSubKey(KeyId key, uint32_t index, std::string* name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (key == 0) return kRegInvalidHandle;
    NameCache* c = CachedNames(false, key);
    if (!c) return kRegStoreError;
    if (index >= c->names.size()) return kRegNoMoreItems;
    if (name) *name = c->names[index];
    return kRegOk;
}

long TStore::EnumValue(KeyId key, uint32_t index, std::string* name, uint32_t* type) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (key == 0) return kRegInvalidHandle;
    NameCache* c = CachedNames(true, key);
    if (!c) return kRegStoreError;
    if (index >= c->names.size()) return kRegNoMoreItems;
    if (name) *name = c->names[index];
    if (type) *type = c->types[index];
    return kRegOk;
}

long TStore::LoadValues(KeyId key, std::vector<RegNamedValue>* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // out is cleared before the handle check, so callers get an empty list on every failure.
    out->clear();
    if (key == 0) return kRegInvalidHandle;
    sqlite3_stmt* s = Prepare("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id");
    if (!s) return kRegStoreError;
    Reset r(s);
    sqlite3_bind_int64(s, 1, key);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        RegNamedValue v;
        v.name = ColumnText(s, 0);
        v.value.type = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
        v.value.data = ColumnText(s, 2);
        out->push_back(std::move(v));
    }
    return rc == SQLITE_DONE ? kRegOk : MapSqlError(rc);
}

long TStore::ListSubKeys(KeyId key, std::vector<std::string>* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    out->clear();
    if (key == 0) return kRegInvalidHandle;
    NameCache* c = CachedNames(false, key);
    if (!c) return kRegStoreError;
    *out = c->names;
    return kRegOk;
}

void TStore::ReleaseMemory() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_) sqlite3_db_release_memory(db_);
}

long TStore::LoadTwoLevels(KeyId key, std::vector<RegKeyValues>* out) {
    return LoadLevels(key, true, out);
}

long TStore::LoadOneLevel(KeyId key, std::vector<RegKeyValues>* out) {
    return LoadLevels(key, false, out);
}

// The LEFT JOIN gives one row for each (child, value) pair, plus one row with NULL value columns
// for each child without values; ordering by c.id keeps a key's rows together. For example, child
// 7 with values a and b plus child 9 with none give the rows (7,a), (7,b), (9,NULL), which become
// two entries. The two-level form also takes in grandchildren.
long TStore::LoadLevels(KeyId key, bool two, std::vector<RegKeyValues>* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    out->clear();
    if (key == 0) return kRegInvalidHandle;
    sqlite3_stmt* s =
        Prepare(two ? "SELECT c.id, c.parent, c.name, v.name, v.type, v.data FROM keys c "
                      "LEFT JOIN vals v ON v.key=c.id "
                      "WHERE c.parent=?1 OR c.parent IN (SELECT id FROM keys WHERE "
                      "parent=?1) ORDER BY c.id, v.id"
                    : "SELECT c.id, c.parent, c.name, v.name, v.type, v.data FROM keys c "
                      "LEFT JOIN vals v ON v.key=c.id "
                      "WHERE c.parent=?1 ORDER BY c.id, v.id");
    if (!s) return kRegStoreError;
    Reset r(s);
    sqlite3_bind_int64(s, 1, key);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        KeyId id = sqlite3_column_int64(s, 0);
        if (out->empty() || out->back().id != id) {
            RegKeyValues k;
            k.id = id;
            k.parent = sqlite3_column_int64(s, 1);
            k.name = ColumnText(s, 2);
            out->push_back(std::move(k));
        }
        // Value names are NOT NULL, so a NULL here can only come from the join: the key has no
        // values.
        if (sqlite3_column_type(s, 3) == SQLITE_NULL) continue;
        RegNamedValue v;
        v.name = ColumnText(s, 3);
        v.value.type = static_cast<uint32_t>(sqlite3_column_int64(s, 4));
        v.value.data = ColumnText(s, 5);
        out->back().values.push_back(std::move(v));
    }
    return rc == SQLITE_DONE ? kRegOk : MapSqlError(rc);
}

// ---- encodings ----

std::string EncodeRegString(std::string_view text) {
    // The store keeps no terminator, but a value is never empty: an empty
    // string is one zero byte.
    if (text.empty()) return std::string(1, '\0');
    return std::string(text);
}

// The text ends at the first zero byte, so the one-byte encoding of "" decodes to "", a stored
// terminator is dropped, and "ab\0cd" becomes "ab".
std::string DecodeRegString(std::string_view data) {
    size_t z = data.find('\0');
    return std::string(z == std::string_view::npos ? data : data.substr(0, z));
}

// Little-endian: 0x12345678 becomes the bytes 78 56 34 12.
std::string EncodeDword(uint32_t v) {
    char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                 static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    return std::string(b, 4);
}

// Data shorter than 4 bytes gives false and leaves *out untouched; extra bytes are ignored. p[3]
// is widened before the shift by 24 so the result does not depend on the sign of an int.
bool DecodeDword(std::string_view data, uint32_t* out) {
    if (data.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    *out = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return true;
}

std::string EncodeQword(uint64_t v) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
}

// Bytes are read from index 7 down to 0, each shifted in below the ones before, which is the
// reverse of EncodeQword's layout; fewer than 8 bytes gives false.
bool DecodeQword(std::string_view data, uint64_t* out) {
    if (data.size() < 8) return false;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
    *out = v;
    return true;
}

// ---- TRegKey ----

TRegKey::TRegKey(TStore* store, KeyId parent, std::string_view path, bool create) : store_(store) {
    bool created = false;
    if (store_) id_ = store_->OpenKey(parent, path, create, nullptr, nullptr, nullptr, &created);
    // A failed open drops store_, so every later call on this handle returns kRegInvalidHandle or
    // 0.
    if (id_ == 0) {
        store_ = nullptr;
        subkeys_ = values_ = 0;
    } else if (created) {
        subkeys_ = values_ = 0;
    }
}

uint32_t TRegKey::SubKeyCount() const {
    // Read once and then kept, so later changes do not show; CurrentSubKeyCount queries every
    // time.
    if (subkeys_ == kUnread) subkeys_ = IsValid() ? store_->SubKeyCount(id_) : 0;
    return subkeys_;
}

uint32_t TRegKey::ValueCount() const {
    if (values_ == kUnread) values_ = IsValid() ? store_->ValueCount(id_) : 0;
    return values_;
}

TRegKey::TRegKey(const TRegKey& parent, std::string_view path, bool create)
    : TRegKey(parent.store_, parent.id_, path, create) {}

// Paths are taken from the store's root key; a null store gives id 0 and an invalid handle.
TRegKey::TRegKey(TStore* store, std::string_view path, bool create)
    : TRegKey(store, store ? store->RootId() : 0, path, create) {}

TRegKey::TRegKey(TRegKey&& o) noexcept
    : store_(o.store_),
      id_(o.id_),
      subkeys_(o.subkeys_),
      values_(o.values_),
      snapshot_(std::move(o.snapshot_)) {
    // The source is emptied so that it no longer refers to the key.
    o.store_ = nullptr;
    o.id_ = 0;
}

TRegKey& TRegKey::operator=(TRegKey&& o) noexcept {
    if (this != &o) {
        store_ = o.store_;
        id_ = o.id_;
        subkeys_ = o.subkeys_;
        values_ = o.values_;
        snapshot_ = std::move(o.snapshot_);
        o.store_ = nullptr;
        o.id_ = 0;
    }
    return *this;
}

void TRegKey::Close() {
    store_ = nullptr;
    id_ = 0;
    subkeys_ = values_ = 0;
    snapshot_.reset();
}

long TRegKey::Query(std::string_view name, RegValueData* out) const {
    return IsValid() ? store_->QueryValue(id_, name, out) : kRegInvalidHandle;
}

namespace {
// Comparing lengths first lets strncasecmp over name.size() compare the whole names, ignoring
// ASCII case as the NOCASE column does.
RegNamedValue* FindNamed(std::vector<RegNamedValue>& values, std::string_view name) {
    for (auto& v : values)
        if (v.name.size() == name.size() &&
            strncasecmp(v.name.data(), name.data(), name.size()) == 0)
            return &v;
    return nullptr;
}
}  // namespace

// Answers from the snapshot when it is current; when no snapshot can be loaded, it asks the store
// directly.
long TRegKey::QueryCached(std::string_view name, RegValueData* out) const {
    if (!IsValid()) return kRegInvalidHandle;
    std::lock_guard<std::recursive_mutex> lock(store_->Mutex());
    if (!CachedValues()) return store_->QueryValue(id_, name, out);
    const RegNamedValue* v = FindNamed(snapshot_->values, name);
    if (!v) return kRegNotFound;
    if (out) *out = v->value;
    return kRegOk;
}

// The snapshot is reloaded whenever the store's ChangeStamp differs from the stamp taken at the
// last load. A failed load drops it and returns null. The returned pointer lasts until the next
// reload, a Set or a Close.
const std::vector<RegNamedValue>* TRegKey::CachedValues() const {
    if (!IsValid()) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(store_->Mutex());
    uint64_t stamp = store_->ChangeStamp();
    if (!snapshot_ || snapshot_->stamp != stamp) {
        if (!snapshot_) snapshot_ = std::make_unique<Snapshot>();
        if (store_->LoadValues(id_, &snapshot_->values) != kRegOk) {
            snapshot_.reset();
            return nullptr;
        }
        snapshot_->stamp = stamp;
    }
    return &snapshot_->values;
}

long TRegKey::Set(std::string_view name, uint32_t type, std::string_view data) const {
    if (!IsValid()) return kRegInvalidHandle;
    std::lock_guard<std::recursive_mutex> lock(store_->Mutex());
    // Keep the snapshot current for our own write instead of dropping it, so
    // a run of binds on a new key does not reload the key after each one.
    bool fresh = snapshot_ && snapshot_->stamp == store_->ChangeStamp();
    long rc = store_->SetValue(id_, name, type, data);
    if (fresh && rc == kRegOk) {
        // The entry is updated in place, or appended when new, which matches the order SetValue
        // leaves in the table.
        if (RegNamedValue* v = FindNamed(snapshot_->values, name)) {
            v->value.type = type;
            v->value.data.assign(data);
        } else {
            snapshot_->values.push_back({std::string(name), {type, std::string(data)}});
        }
        snapshot_->stamp = store_->ChangeStamp();
    }
    return rc;
}

long TRegKey::SetString(std::string_view name, std::string_view text) const {
    return Set(name, REG_SZ, EncodeRegString(text));
}

long TRegKey::SetDword(std::string_view name, uint32_t value) const {
    return Set(name, REG_DWORD, EncodeDword(value));
}

// def is returned when the value is missing or cannot be read; the stored type is not checked.
std::string TRegKey::GetString(std::string_view name, std::string_view def) const {
    RegValueData d;
    if (Query(name, &d) != kRegOk) return std::string(def);
    return DecodeRegString(d.data);
}

uint32_t TRegKey::GetDword(std::string_view name, uint32_t def) const {
    RegValueData d;
    uint32_t v = def;
    // def is also returned for data shorter than 4 bytes.
    if (Query(name, &d) == kRegOk && DecodeDword(d.data, &v)) return v;
    return def;
}

bool TRegKey::HasValue(std::string_view name) const { return Query(name, nullptr) == kRegOk; }

long TRegKey::DeleteValue(std::string_view name) const {
    return IsValid() ? store_->DeleteValue(id_, name) : kRegInvalidHandle;
}

long TRegKey::DeleteSubKey(std::string_view name) const {
    return IsValid() ? store_->DeleteKey(id_, name) : kRegInvalidHandle;
}

long TRegKey::DeleteSubKeyTree(std::string_view name) const {
    return IsValid() ? store_->DeleteKeyTree(id_, name) : kRegInvalidHandle;
}

long TRegKey::EnumSubKey(uint32_t index, std::string* name, size_t room) const {
    if (!IsValid()) return kRegInvalidHandle;
    std::string n;
    long rc = store_->EnumSubKey(id_, index, &n);
    if (rc != kRegOk) return rc;
    // room counts a terminator, so a 5-character name needs room of at least 6; otherwise the call
    // returns kRegMoreData and *name is left untouched.
    if (n.size() + 1 > room) return kRegMoreData;
    if (name) *name = std::move(n);
    return kRegOk;
}

long TRegKey::EnumValue(uint32_t index, std::string* name, uint32_t* type, size_t room) const {
    if (!IsValid()) return kRegInvalidHandle;
    std::string n;
    long rc = store_->EnumValue(id_, index, &n, type);
    if (rc != kRegOk) return rc;
    if (n.size() + 1 > room) return kRegMoreData;
    if (name) *name = std::move(n);
    return kRegOk;
}

// Unlike SubKeyCount and ValueCount, these query the store on every call.
uint32_t TRegKey::CurrentSubKeyCount() const { return IsValid() ? store_->SubKeyCount(id_) : 0; }
uint32_t TRegKey::CurrentValueCount() const { return IsValid() ? store_->ValueCount(id_) : 0; }

}  // namespace zk40
