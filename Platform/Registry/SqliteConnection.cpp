#include "Platform/Registry/SqliteConnection.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace plat::registry {

namespace {
// A file path in URI form: '%', '?' and '#' escaped.
std::string UriPath(const std::string& path)
{
    std::string uri;
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri;
}

// How long one statement waits for another connection's write to finish
// before the transaction is retried.
constexpr int kBusyTimeoutMs = 5000;
} // namespace

Connection::~Connection()
{
    for (auto& [sql, cached] : statements_)
        sqlite3_finalize(cached.stmt);
    if (db_)
        sqlite3_close_v2(db_);
}

bool Connection::Open(const std::string& path, Mode mode)
{
    path_ = path;
    pid_ = getpid();
    // One connection per thread, so SQLite's own per-connection mutex is not needed.
    int flags = SQLITE_OPEN_NOMUTEX;
    std::string name = path;
    switch (mode) {
    case Mode::ReadWrite: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Mode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case Mode::Unchangeable:
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        name = "file:" + UriPath(path) + "?immutable=1";
        break;
    }
    const bool readOnly = mode != Mode::ReadWrite;
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (db_)
        sqlite3_extended_result_codes(db_, 1);
    if (rc != SQLITE_OK) {
        Check(rc);
        return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // A file that cannot be written opens for reading only, whatever was asked.
    readOnly_ = readOnly || sqlite3_db_readonly(db_, "main") == 1;
    return true;
}

void Connection::ClearError()
{
    error_ = 0;
    errorText_.clear();
}

void Connection::RememberFile()
{
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

bool Connection::Matches(const std::string& path) const
{
    if (path != path_ || !OwnedByThisProcess())
        return false;
    struct stat st {};
    return stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

bool Connection::OwnedByThisProcess() const { return pid_ == getpid(); }

bool Connection::Check(int rc)
{
    if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED)
        busy_ = true;
    const bool ok = rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (!ok && error_ == 0) {
        error_ = rc;
        errorText_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        if (const int system = db_ ? sqlite3_system_errno(db_) : 0; system != 0)
            errorText_ += std::string(": ") + std::strerror(system);
    }
    return ok;
}

bool Connection::Exec(const char* sql)
{
    return Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

bool Connection::ExecWhileBusy(const char* sql)
{
    for (int attempt = 0;; ++attempt) {
        busy_ = false;
        if (Exec(sql))
            return true;
        if (!busy_ || attempt >= kBusyRetries)
            return false;
        BackOff(attempt);
    }
}

void Connection::BackOff(int attempt)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt));
}

int64_t Connection::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int Connection::Changes() const { return sqlite3_changes(db_); }

bool Connection::RunCached(const char* sql)
{
    Statement s(*this, sql);
    return s.Run();
}

Statement::Statement(Connection& c, const char* sql) : c_(c)
{
    Connection::Cached& entry = c.statements_[sql];
    if (!entry.stmt && !c.Check(sqlite3_prepare_v3(c.db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &entry.stmt, nullptr))) {
        entry.stmt = nullptr;
        failed_ = true;
        return;
    }
    if (!entry.inUse) {
        entry.inUse = true;
        cached_ = &entry;
        stmt_ = entry.stmt;
        return;
    }
    // Already in use further up the stack: a statement of its own.
    if (!c.Check(sqlite3_prepare_v2(c.db_, sql, -1, &stmt_, nullptr))) {
        stmt_ = nullptr;
        failed_ = true;
    }
}

Statement::~Statement()
{
    if (!stmt_)
        return;
    if (cached_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        cached_->inUse = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

Statement& Statement::Bind(int index, int64_t value)
{
    if (!failed_ && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        failed_ = true;
    return *this;
}

Statement& Statement::Bind(int index, const std::string& bytes)
{
    return Bind(index, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Statement& Statement::Bind(int index, std::span<const uint8_t> bytes)
{
    if (failed_)
        return *this;
    // A null pointer would bind SQL NULL; an empty name or value is a
    // zero-length blob.
    int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                           : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        failed_ = true;
    return *this;
}

StepResult Statement::Step()
{
    if (failed_)
        return StepResult::Error;
    int rc = sqlite3_step(stmt_);
    c_.Check(rc);
    if (rc == SQLITE_ROW)
        return StepResult::Row;
    if (rc == SQLITE_DONE)
        return StepResult::Done;
    failed_ = true;
    return StepResult::Error;
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::span<const uint8_t> Statement::Blob(int column) const
{
    const void* p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (!p || n <= 0)
        return {};
    return {static_cast<const uint8_t*>(p), static_cast<size_t>(n)};
}

} // namespace plat::registry
