#pragma once
// One throwaway PostgreSQL cluster and one Redis per test program, started on first use and
// stopped when the program ends. Tests call need*() and return when it skipped them.
#include "scratch_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace scratch {

class SharedServices : public ::testing::Environment {
public:
    static SharedServices& get()
    {
        static SharedServices* self = [] {
            auto* e = new SharedServices;
            ::testing::AddGlobalTestEnvironment(e);  // gtest owns it from here
            return e;
        }();
        return *self;
    }
    void TearDown() override
    {
        m_redis.reset();
        m_pg.reset();
    }

    // Null when the engine is missing here; the caller then skips. In CI (where the install
    // script brings both) a missing engine fails instead.
    Postgres* postgres()
    {
        if (!m_pg && m_pgError.empty()) {
            m_pgError = Postgres::unavailable();
            if (m_pgError.empty())
                m_pg = std::make_unique<Postgres>();
        }
        return m_pg.get();
    }
    Redis* redis()
    {
        if (!m_redis && m_redisError.empty()) {
            m_redisError = Redis::unavailable();
            if (m_redisError.empty())
                m_redis = std::make_unique<Redis>();
        }
        return m_redis.get();
    }
    const std::string& postgresError() const { return m_pgError; }
    const std::string& redisError() const { return m_redisError; }

    static bool inCi() { return std::getenv("CI") != nullptr; }

private:
    std::unique_ptr<Postgres> m_pg;
    std::unique_ptr<Redis> m_redis;
    std::string m_pgError, m_redisError;
};

}  // namespace scratch

// Skips the test (fails it in CI) when PostgreSQL or Redis cannot run here.
#define NEED_POSTGRES()                                                                                                \
    do {                                                                                                               \
        if (!scratch::SharedServices::get().postgres()) {                                                              \
            if (scratch::SharedServices::inCi())                                                                       \
                FAIL() << scratch::SharedServices::get().postgresError();                                              \
            GTEST_SKIP() << "skipped: " << scratch::SharedServices::get().postgresError();                             \
        }                                                                                                              \
    } while (0)
#define NEED_REDIS()                                                                                                   \
    do {                                                                                                               \
        if (!scratch::SharedServices::get().redis()) {                                                                 \
            if (scratch::SharedServices::inCi())                                                                       \
                FAIL() << scratch::SharedServices::get().redisError();                                                 \
            GTEST_SKIP() << "skipped: " << scratch::SharedServices::get().redisError();                                \
        }                                                                                                              \
    } while (0)
