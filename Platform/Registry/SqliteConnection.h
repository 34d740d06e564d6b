// A thin layer over one SQLite connection for the registry store: cached
// prepared statements with bound parameters only, and transactions that are
// retried while another connection holds the database.
#pragma once

#include "Platform/Registry/RegistryStore.h"

#include <sqlite3.h>
#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <unordered_map>

namespace plat::registry {

enum class StepResult { Row, Done, Error };

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // How the store is opened: for reading and writing; for reading; or for
    // reading a file nobody can change (folder and file read-only, so
    // SQLite's shared-memory index cannot be made beside it).
    enum class Mode { ReadWrite, ReadOnly, Unchangeable };
    bool Open(const std::string& path, Mode mode = Mode::ReadWrite);
    bool ReadOnly() const { return readOnly_; }
    // The first failure since the last ClearError(): SQLite's result code
    // (0 for none) and what it says, with the system's reason where one is known.
    int Error() const { return error_; }
    const std::string& ErrorText() const { return errorText_; }
    void ClearError();
    // Notes which file the connection has open, so a removed and re-created
    // root is noticed.
    void RememberFile();
    // Same path, same file, same process.
    bool Matches(const std::string& path) const;
    bool OwnedByThisProcess() const;

    bool Exec(const char* sql);
    // Exec, tried again while another connection holds the database (the
    // journal-mode switch of a new store is not covered by the busy timeout).
    bool ExecWhileBusy(const char* sql);
    int64_t LastInsertId() const;
    int Changes() const;

    // Run `body` (returning Status) inside BEGIN / BEGIN IMMEDIATE and commit
    // it; a failure rolls back. Retried when the database was busy.
    template <class Body>
    Status ReadTransaction(Body&& body) { return Transaction("BEGIN", body); }
    template <class Body>
    Status WriteTransaction(Body&& body) { return Transaction("BEGIN IMMEDIATE", body); }

private:
    friend class Statement;

    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };

    template <class Body>
    Status Transaction(const char* begin, Body& body)
    {
        for (int attempt = 0;; ++attempt) {
            busy_ = false;
            ClearError();
            Status s = Status::StoreFailed;
            if (RunCached(begin)) {
                s = body();
                if (s == Status::Success) {
                    if (RunCached("COMMIT"))
                        return s;
                    s = Status::StoreFailed;
                }
                RunCached("ROLLBACK");
            }
            if (s != Status::StoreFailed || !busy_ || attempt >= kBusyRetries)
                return s;
            BackOff(attempt);
        }
    }

    // Runs a statement without parameters or rows through the statement cache.
    bool RunCached(const char* sql);
    // Notes a result code; busy results make the transaction retry.
    bool Check(int rc);

    static constexpr int kBusyRetries = 20;
    // A short real pause before a retry: SQLite refuses some lock upgrades at
    // once rather than waiting, so an immediate retry would meet the same holder.
    static void BackOff(int attempt);

    sqlite3* db_ = nullptr;
    std::string path_;
    pid_t pid_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool busy_ = false;
    bool readOnly_ = false;
    int error_ = 0;
    std::string errorText_;
    std::unordered_map<const char*, Cached> statements_;
};

// One use of a prepared statement; it is reset when this goes.
class Statement {
public:
    Statement(Connection& c, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, const std::string& bytes);
    Statement& Bind(int index, std::span<const uint8_t> bytes);

    StepResult Step();
    // Step() of a statement that returns no rows.
    bool Run() { return Step() == StepResult::Done; }

    int64_t Int(int column) const;
    std::span<const uint8_t> Blob(int column) const;

private:
    Connection& c_;
    sqlite3_stmt* stmt_ = nullptr;
    Connection::Cached* cached_ = nullptr;  // null for a statement of its own
    bool failed_ = false;
};

} // namespace plat::registry
