#pragma once
// Throwaway PostgreSQL and Redis servers on free loopback ports for tests and benchmarks. Each
// runs as a child that dies with the process that started it; its files live in a temporary
// folder that is removed afterwards (leftovers of a killed run are swept on the next start).
#include <string>

namespace scratch {

// A loopback TCP port that was free a moment ago.
unsigned short freePort();

class Postgres {
public:
    // Why a throwaway cluster cannot be made here (empty when it can): PostgreSQL not installed.
    static std::string unavailable();
    // initdb + start; throws std::runtime_error when it does not come up. durable: flush to disk
    // on commit as a production server does (benchmarks); tests skip the flushes.
    explicit Postgres(bool durable = false);
    ~Postgres();  // fast shutdown, folder removed
    Postgres(const Postgres&) = delete;
    Postgres& operator=(const Postgres&) = delete;

    unsigned short port() const { return m_port; }
    std::string url(const std::string& database = "postgres") const;
    // A new empty database; returns its URL.
    std::string createDatabase();
    // Runs one SQL statement as the superuser in the given database.
    void exec(const std::string& sql, const std::string& database = "postgres") const;
    // Stops (true) or resumes every process of the server: a database that stops answering
    // without closing a single connection.
    void freeze(bool frozen);

private:
    std::string m_dir;
    unsigned short m_port = 0;
    int m_pid = -1;
    int m_databases = 0;
    bool m_frozen = false;
};

class Redis {
public:
    static std::string unavailable();
    // password: clients must AUTH with it (throwaway: it shows in the process list).
    explicit Redis(std::string password = {});
    ~Redis();
    Redis(const Redis&) = delete;
    Redis& operator=(const Redis&) = delete;

    unsigned short port() const { return m_port; }
    std::string url() const;
    // Kills it and starts a new, empty one on the same port: everything it held is lost.
    void restart();
    // Empties one database number (what an earlier user of it left there).
    void flush(int db) const;
    // Stops (true) or resumes the server: a Redis that hangs with its connections open.
    void freeze(bool frozen);

private:
    void launch(unsigned short port);
    std::string m_dir, m_password;
    unsigned short m_port = 0;
    int m_pid = -1;
    bool m_frozen = false;
};

}  // namespace scratch
