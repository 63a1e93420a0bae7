#pragma once
// What the one store needs from a database engine: statements with bound parameters, rows,
// transactions, and connections handed out for reading or writing. SQLite and PostgreSQL each
// implement it; everything else about storage is shared.
#include "store.h"

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

namespace hsrv::sql {

// Arbitrary bytes (a BLOB or BYTEA column), as opposed to text.
struct Bytes {
    std::string data;
};
using Param = std::variant<std::int64_t, bool, std::string, Bytes>;

// A write refused for a unique key held by another row.
struct Conflict : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Row {
public:
    virtual std::string text(int col) const = 0;  // "" for NULL
    virtual std::int64_t i64(int col) const = 0;  // 0 for NULL
    virtual bool flag(int col) const = 0;
    virtual std::string bytes(int col) const = 0;

protected:
    ~Row() = default;
};
using RowFn = std::function<void(const Row&)>;

class Conn {
public:
    virtual ~Conn() = default;
    // One statement with `?` for each parameter; onRow sees each row. Returns the rows changed.
    virtual std::int64_t run(const std::string& sql, std::span<const Param> params, const RowFn& onRow) = 0;
    // Several statements without parameters (schema steps).
    virtual void script(const std::string& sql) = 0;
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // Runs f's single write so that it commits without waiting for the disk: a crash may lose it.
    virtual void lazily(const std::function<void()>& f) = 0;
};

// One schema step: SQL, then code that needs the rows (name keys folded with ICU).
struct Step {
    const char* sql;
    void (*code)(Conn&);
};

// Where the engines' SQL differs; everything not here is written once for both.
struct Dialect {
    const char* greatest;  // the larger of two values
    std::span<const Step> steps;  // ordered; a database records how many it has. Only ever append.
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual const Dialect& dialect() const = 0;
    // Runs f with a connection: write picks the one that may write. A database that is busy or
    // does not answer in time gives StoreBusy; a broken connection is replaced and f run again.
    virtual void with(bool write, const std::function<void(Conn&)>& f) = 0;
    virtual std::uint64_t statementsRun() const = 0;
};

std::unique_ptr<Store> openStore(std::unique_ptr<Engine> engine);

// Steps both engines share.
// Name keys became Unicode-aware; of two accounts whose names now share a key the older (by
// created_at, then tieBreak) keeps it.
void rekeyUserNames(Conn& c, const char* tieBreak);
void keyGroupNames(Conn& c);  // group names searched by their folded key
// One pending application per user and group, one pending request per pair of users, kept by
// the database itself: two links asking at once cannot both get one in. Older duplicates go.
extern const char* const kOnePending;
// Recalls (and hall clears) remembered for a while, so a client resuming from its cache learns
// which cached copies to drop; remembered from the upgrade on (meta "recalls_since"; 0 for a
// database that had no accounts then).
extern const char* const kRecalls;
void startRecalls(Conn& c);

// `?` placeholders as PostgreSQL numbers them ($1, $2 ...), string literals left alone.
std::string numberPlaceholders(const std::string& sql);

}  // namespace hsrv::sql
